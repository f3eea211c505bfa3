#!/usr/bin/env bash
# Instructions per streamed reading, counted by callgrind: streams about M and N readings at
# period 0 (through the module's worker, then through the host-and-device-only loop) and divides
# the difference of the two totals by the difference of the readings delivered, so start-up,
# the 1 s start and the stop cancel out.  Usage: callgrind-per-reading.sh [BUILD_DIR] [M] [N]
set -euo pipefail
build=${1:-build}
small=${2:-2000}
large=${3:-6000}
probe=$build/bin/per_reading_probe
[[ -x $probe ]] || { echo "callgrind-per-reading.sh: $probe not built" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "callgrind-per-reading.sh: valgrind not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "instructions readings" of one run. --fair-sched keeps the waiting thread from being
# starved by the worker, so the stream stops close to the wanted count.
count() {  # mode readings
  local out=$work/$1.$2
  local readings
  readings=$(valgrind --tool=callgrind --fair-sched=yes --callgrind-out-file="$out.cg" \
    "$probe" "$1" "$2" 2>"$out.err" | sed -n 's/^readings=//p')
  [[ -n $readings ]] || { cat "$out.err" >&2; exit 1; }
  echo "$(sed -n 's/^summary: //p' "$out.cg") $readings"
}

declare -A per
for mode in module baseline; do
  read -r ir_small n_small < <(count "$mode" "$small")
  read -r ir_large n_large < <(count "$mode" "$large")
  per[$mode]=$(( (ir_large - ir_small) / (n_large - n_small) ))
  printf '%-8s %8d readings: %12d Ir   %8d readings: %12d Ir   => %d instructions per reading\n' \
    "$mode" "$n_small" "$ir_small" "$n_large" "$ir_large" "${per[$mode]}"
done
awk -v m="${per[module]}" -v b="${per[baseline]}" \
  'BEGIN { printf "module / baseline = %.3f (module adds %d instructions per reading)\n", m / b, m - b }'
