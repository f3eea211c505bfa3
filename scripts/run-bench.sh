#!/usr/bin/env bash
# Runs the benchmarks from a build directory: run-bench.sh BUILD_DIR [--smoke] [args...]
# --smoke: every benchmark once with short windows, to prove they run (CI; figures are printed,
# never judged); the other arguments go to the Google Benchmark binary (e.g.
# --benchmark_filter=Stream). Then kivhost_bench: kivhost beside the module it hosts, in
# interleaved rounds; and, without --smoke and with valgrind installed, the instructions per
# reading of the module, the bare loop and kivhost (scripts/callgrind-per-reading.sh).
set -euo pipefail
build=${1:?usage: run-bench.sh BUILD_DIR [--smoke] [benchmark args...]}
shift
bench=$build/bin/kiv_bench
[[ -x $bench ]] || { echo "run-bench.sh: $bench not built (KIV_BUILD_BENCH=ON natively)" >&2; exit 2; }

args=()
for arg in "$@"; do
  if [[ $arg == --smoke ]]; then
    args+=(--smoke --benchmark_min_time=0.01)
  else
    args+=("$arg")
  fi
done

smoke=()
for arg in "$@"; do [[ $arg == --smoke ]] && smoke=(--smoke); done

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(date -u +%Y-%m-%dT%H:%MZ)"
"$bench" ${args[@]+"${args[@]}"}
if [[ -x $build/bin/kivhost_bench ]]; then
  echo "== kivhost beside the module"
  "$build/bin/kivhost_bench" ${smoke[@]+"${smoke[@]}"}
fi
if [[ ${#smoke[@]} -eq 0 ]]; then
  if command -v valgrind >/dev/null; then
    echo "== instructions per reading (callgrind)"
    "$(dirname "$0")/callgrind-per-reading.sh" "$build"
  else
    echo "== instructions per reading: valgrind not installed, skipped"
  fi
fi
