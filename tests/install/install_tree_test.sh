#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the tree, and runs kivhost's installed plan
# from the new place with a clean environment: nothing may point back into the build.
# Usage: install_tree_test.sh CMAKE BUILD_DIR READELF
set -euo pipefail
cmake=$1 build=$2 readelf=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/first" > "$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
mv "$work/first" "$work/moved"
tree=$work/moved

for f in bin/kivhost lib/kiv_sensor.so lib/libkiv.so lib/libhardware.so lib/libsimdevice.so \
         lib/hw/sensors.sim.so lib/calib/sensor_calibrate.so lib/calib-nosym/sensor_calibrate.so \
         share/kiv/plans/phone.toml share/kiv/profiles/good-phone.toml; do
  [[ -f $tree/$f ]] || fail "$f not installed"
done

# The module keeps no run path; everything else finds its neighbours from its own place.
dynamic() { "$readelf" -d -W "$tree/$1"; }
dynamic lib/kiv_sensor.so | grep -Eq 'R(UN)?PATH' && fail "kiv_sensor.so has a run path"
dynamic bin/kivhost | grep -Fq 'Library runpath: [$ORIGIN/../lib]' || fail "kivhost run path"
dynamic lib/hw/sensors.sim.so | grep -Fq 'Library runpath: [$ORIGIN/..]' || fail "HAL run path"

# From an unrelated folder, with no library path: the tree alone must do.
cd "$work"
env -u LD_LIBRARY_PATH -u KIV_HAL_DIR -u KIV_HAL_VARIANT XDG_DATA_HOME="$work/data" "$tree/bin/kivhost" plan \
    "$tree/share/kiv/plans/phone.toml" --device "$tree/share/kiv/profiles/good-phone.toml" \
    --report "$work/report.json" --db "$work/results.sqlite" > "$work/out.txt" 2>&1 ||
    { cat "$work/out.txt"; fail "kivhost plan"; }
[[ -s "$work/results.sqlite" ]] || fail "results database"
cat "$work/out.txt"
grep -qx '16 items: 16 passed, 0 failed, 0 errors, 0 not run' "$work/out.txt" || fail "plan summary"
[[ -s $work/report.json ]] || fail "no report"
echo "installed tree works after a move"
