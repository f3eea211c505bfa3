#!/usr/bin/env bash
# Code that other HALs and libraries include, and the module itself, must build against the
# platform's own libhardware headers, which have none of our additions. Compiled with
# KIV_PLATFORM_NAMES_ONLY, our headers offer only the platform's names: this compiles the C HAL
# test, sensor_calib.h and the module against that set, first on the include path as a vendor
# tree puts the platform's headers, and checks that the set really leaves our names out.
#   platform_names_check.sh SOURCE_DIR C_COMPILER CXX_COMPILER CXX_ID "C_FLAGS" "CXX_FLAGS"
set -euo pipefail
src=$1 cc=$2 cxx=$3 cxx_id=$4
read -r -a c_flags <<<"${5:-}"
read -r -a cxx_flags <<<"${6:-}"
platform_first=(-DKIV_PLATFORM_NAMES_ONLY -I"$src/platform/include" -I"$src/host/include"
                -I"$src/calibration/include")
warnings=(-Wall -Wextra -Werror)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

c_compiles() {  # file: compiles as C11 against the names-only set
  "$cc" ${c_flags[@]+"${c_flags[@]}"} -std=c11 -pedantic-errors "${warnings[@]}" "${platform_first[@]}" \
    -fsyntax-only "$@"
}

check() {  # what, command...
  local what=$1; shift
  if "$@" 2>"$work/errors"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"; sed 's/^/  /' "$work/errors"; failed=1
  fi
}

check "the C HAL test builds with the platform's names only" c_compiles "$src/tests/module/c_hal/sensors_c.c"
printf '#include <sensor_calib.h>\n' >"$work/calib.c"
check "sensor_calib.h builds in C with the platform's names only" c_compiles "$work/calib.c"
printf '#include <sensor_calib.h>\n' >"$work/calib.cpp"
module_flags=(-std=c++17 "${warnings[@]}" -fno-exceptions -fno-rtti)
[[ $cxx_id == *Clang* ]] && module_flags+=(-Wthread-safety)
check "sensor_calib.h builds in C++ with the platform's names only" \
  "$cxx" ${cxx_flags[@]+"${cxx_flags[@]}"} "${module_flags[@]}" "${platform_first[@]}" -fsyntax-only "$work/calib.cpp"
check "the module builds with the platform's header set first" \
  "$cxx" ${cxx_flags[@]+"${cxx_flags[@]}"} "${module_flags[@]}" "${platform_first[@]}" -fsyntax-only \
  "$src/module/sensor/sensor.cpp"

# The set must leave out what only our headers declare; without the switch they still do.
not_in_set() {  # name, C snippet using it
  printf '#include <hardware/sensors.h>\n%s\n' "$2" >"$work/uses.c"
  if c_compiles "$work/uses.c" 2>/dev/null; then
    echo "FAILED: the platform-names set still declares $1"; failed=1
  elif "$cc" ${c_flags[@]+"${c_flags[@]}"} -std=c11 -I"$src/platform/include" -fsyntax-only "$work/uses.c"; then
    echo "ok: $1 is ours alone"
  else
    echo "FAILED: our headers no longer declare $1"; failed=1
  fi
}
not_in_set "the typedef sensor_t" 'sensor_t *sensor;'
not_in_set "the typedef sensors_module_t" 'sensors_module_t *module;'
not_in_set "the typedef sensors_poll_device_t" 'sensors_poll_device_t *device;'
not_in_set "KIV_STATIC_ASSERT" 'KIV_STATIC_ASSERT(1, "ours");'
exit $failed
