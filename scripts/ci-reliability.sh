#!/usr/bin/env bash
# Reliability checks for CI, run from the repository root after the native build in build/:
# the reliability tests natively, the concurrency tests under ThreadSanitizer (build-tsan), a
# bounded libFuzzer run (build-fuzz), then docs/reliability.md checked against the figures.
# Set KIV_REL_SKIP_LONG=1 to leave out the five-minute stream-cycle test.
set -euo pipefail

root=$(pwd)
jobs=${KIV_REL_JOBS:-${KIV_JOBS:-$(nproc)}}
fuzz_runs=${KIV_FUZZ_RUNS:-100000}
figures=$root/build/reliability-figures.txt
export KIV_FIGURES=$figures

# `./kiv test` has already run these with KIV_FIGURES set (KIV_REL_NATIVE_DONE=1).
if [[ ${KIV_REL_NATIVE_DONE:-0} != 1 ]]; then
  : > "$figures"
  echo "== reliability tests (native build/)"
  exclude=()
  if [[ ${KIV_REL_SKIP_LONG:-0} == 1 ]]; then exclude=(-E three_hundred_stream_cycles); fi
  (cd build && ctest -R '^(fault_matrix_test|stress_test|concurrency_test)' "${exclude[@]}" \
      -j3 --output-on-failure)
fi

echo "== concurrency tests under ThreadSanitizer (build-tsan/)"
# GCC's ThreadSanitizer (clang's does not start on this kernel). Its warnings are errors too.
cmake -S . -B build-tsan -DKIV_SANITIZE=thread -DKIV_BUILD_BENCH=OFF \
    -DKIV_BUILD_HOST_PROGRAM=OFF > /dev/null
cmake --build build-tsan -j"$jobs" --target concurrency_test > /dev/null
# The documented figures are the native run's; this slower run does not add its own.
(cd build-tsan && env -u KIV_FIGURES TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
    ctest -R '^concurrency_test' --output-on-failure)

echo "== fuzzing (build-fuzz/), $fuzz_runs runs"
# clang links the sanitizer runtime only into executables; the module and the stand-ins are
# shared libraries built with -Wl,--no-undefined, so they take the shared runtime.
rt=$(clang -print-runtime-dir)
link="-shared-libsan -Wl,-rpath,$rt"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKIV_BUILD_FUZZ=ON -DKIV_SANITIZE=address,undefined \
    -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_HOST_PROGRAM=OFF -DKIV_BUILD_BENCH=OFF \
    "-DCMAKE_SHARED_LINKER_FLAGS=$link" "-DCMAKE_EXE_LINKER_FLAGS=$link" > /dev/null
cmake --build build-fuzz -j"$jobs" --target sensor_fuzz > /dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The runtime must come first in the process; the corpus directory that grows is a temporary one.
LD_PRELOAD=$rt/libclang_rt.asan-x86_64.so timeout 600 build-fuzz/bin/sensor_fuzz \
    -runs="$fuzz_runs" -max_len=2048 -timeout=20 "$work" fuzz/corpus > "$work/fuzz.log" 2>&1 || {
    tail -60 "$work/fuzz.log"; echo "fuzzing found a fault"; exit 1; }
done_line=$(grep -E '^Done [0-9]+ runs' "$work/fuzz.log")
echo "$done_line"
echo "fuzz_runs=$(echo "$done_line" | awk '{print $2}')" >> "$figures"

echo "== docs/reliability.md against the figures"
scripts/check-reliability-figures.sh docs/reliability.md "$figures"
