#!/usr/bin/env bash
# Instructions per streamed reading, counted by callgrind: streams about M and N readings at
# period 0 through the module's worker into a counting callback, through the host-and-device-only
# loop, and through kivhost's own host and session (quiet; then with a station log, then with a
# record), and divides the difference of each pair of totals by the difference of the readings
# delivered, so start-up, the 1 s start and the stop cancel out.
# Usage: callgrind-per-reading.sh [BUILD_DIR] [M] [N]
set -euo pipefail
build=${1:-build}
small=${2:-2000}
large=${3:-6000}
probe=$build/bin/per_reading_probe
[[ -x $probe ]] || { echo "callgrind-per-reading.sh: $probe not built" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "callgrind-per-reading.sh: valgrind not installed" >&2; exit 2; }
(( large > small )) || { echo "callgrind-per-reading.sh: N must exceed M" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

modes=(module baseline)
# kivhost's modes exist when the probe was built with the host program's core.
usage=$("$probe" help 0 2>&1 || true)
[[ $usage == *kivhost* ]] && modes+=(kivhost kivhost-log kivhost-record)

# Prints "instructions readings" of one run. --fair-sched keeps the waiting thread from being
# starved by the worker, so the stream stops close to the wanted count.
count() {  # mode readings
  local out=$work/$1.$2
  local readings
  readings=$(TMPDIR=$work valgrind --tool=callgrind --fair-sched=yes --callgrind-out-file="$out.cg" \
    "$probe" "$1" "$2" 2>"$out.err" | sed -n 's/^readings=//p')
  [[ -n $readings ]] || { cat "$out.err" >&2; exit 1; }
  echo "$(sed -n 's/^summary: //p' "$out.cg") $readings"
}

declare -A per
for mode in "${modes[@]}"; do
  read -r ir_small n_small < <(count "$mode" "$small")
  read -r ir_large n_large < <(count "$mode" "$large")
  per[$mode]=$(( (ir_large - ir_small) / (n_large - n_small) ))
  printf '%-14s %8d readings: %12d Ir   %8d readings: %12d Ir   => %d instructions per reading\n' \
    "$mode" "$n_small" "$ir_small" "$n_large" "$ir_large" "${per[$mode]}"
done
awk -v m="${per[module]}" -v b="${per[baseline]}" \
  'BEGIN { printf "module / baseline = %.3f (the module adds %d instructions per reading)\n", m / b, m - b }'
for mode in kivhost kivhost-log kivhost-record; do
  [[ -n ${per[$mode]:-} ]] || continue
  awk -v k="${per[$mode]}" -v m="${per[module]}" -v b="${per[baseline]}" -v name="$mode" \
    'BEGIN { printf "%s: module / %s = %.3f, baseline / %s = %.3f (kivhost adds %d instructions per reading)\n",
             name, name, m / k, name, b / k, k - m }'
done
