#!/usr/bin/env bash
# Every output of kivhost for plans/phone.toml on each profile with a fixed seed, with what
# changes from run to run masked (run ids, times, durations, the version, the build's own
# folder), so that two builds can be compared byte for byte:
#   scripts/capture-outputs.sh BUILD_DIR OUT_DIR [MODULE]
#   diff -r OUT_BEFORE OUT_AFTER
# MODULE (default: BUILD_DIR/lib/kiv_sensor.so) lets two builds load the same module file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out=$2
module=${3:-$build/lib/kiv_sensor.so}
kivhost=$build/bin/kivhost
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/xdg
version=$("$kivhost" --version | awk '{print $NF}')

mask() {  # file: masks in place
  sed -E -i \
    -e "s#$module#MODULE#g; s#$build#BUILD#g; s#$root#ROOT#g; s#$work#WORK#g" \
    -e "s#${version//./\\.}#VERSION#g" \
    -e 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/UUID/g' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?Z?/TIME/g' \
    -e 's/[0-9]{8}T[0-9]{6}Z/TIME/g' \
    -e 's/"(t|duration|duration_s|elapsed|start|seconds)": ?-?[0-9.e+-]+/"\1":T/g' \
    -e 's/ (time|timestamp)="[^"]*"/ \1="T"/g' \
    -e 's/[0-9]+\.[0-9]+ s\b/N.NN s/g' \
    "$1"
  python3 "$root/scripts/mask-outputs.py" "$1"
}

run() {  # name, command...: its standard output and error, and its exit status
  local name=$1; shift
  local rc=0
  (cd "$work" && "$@") >"$out/$name.out" 2>"$out/$name.err" || rc=$?
  echo "$rc" >"$out/$name.rc"
  mask "$out/$name.out"
  mask "$out/$name.err"
}

db=$work/line.sqlite
for profile in "$root"/profiles/*.toml; do
  p=$(basename "$profile" .toml)
  run "plan-$p" "$kivhost" plan "$root/plans/phone.toml" --module "$module" --device "$profile" --seed 7 \
    --serial "SN-$p" --report "$work/$p.json" --junit "$work/$p.xml" --events "$work/$p.events" --db "$db"
  for f in "$p.json" "$p.xml" "$p.events"; do
    cp "$work/$f" "$out/$f"
    mask "$out/$f"
  done
  run "page-$p" "$kivhost" report --html "$work/$p.html" "$work/$p.json"
  cp "$work/$p.html" "$out/$p.html"
  mask "$out/$p.html"
done
run page-db "$kivhost" report --html "$work/db.html" --db "$db"
cp "$work/db.html" "$out/db.html"
mask "$out/db.html"
run stats "$kivhost" stats --db "$db"
run stats-json "$kivhost" stats --db "$db" --json
run limits "$kivhost" limits --from-passing --db "$db"
run limits-json "$kivhost" limits --from-passing --db "$db" --json
run limits-plan "$kivhost" limits --from-passing --db "$db" --write-plan "$work/limits-plan.toml"
cp "$work/limits-plan.toml" "$out/limits-plan.toml"
mask "$out/limits-plan.toml"
# The rows as the database holds them.
sqlite3 "$db" .dump >"$out/db.sql"
mask "$out/db.sql"
echo "capture-outputs: $(ls "$out" | wc -l) files in $out"
