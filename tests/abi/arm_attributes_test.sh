#!/usr/bin/env bash
# An armeabi-v7a phone runs Thumb-2 with VFPv3-D16 and passes floats in core registers (softfp):
# a library with Tag_ABI_VFP_args would pass inside_float's arguments where the phone's libkiv.so
# never looks. Checks each library given. Usage: arm_attributes_test.sh READELF LIBRARY...
set -euo pipefail
readelf=$1; shift
status=0
for lib in "$@"; do
  attributes=$("$readelf" -A "$lib")
  for want in 'Tag_CPU_arch: v7' 'Tag_THUMB_ISA_use: Thumb-2' 'Tag_FP_arch: VFPv3-D16'; do
    grep -q "$want\$" <<< "$attributes" || { echo "$lib: no '$want'"; status=1; }
  done
  if grep -q 'Tag_ABI_VFP_args' <<< "$attributes"; then
    echo "$lib: $(grep 'Tag_ABI_VFP_args' <<< "$attributes" | sed 's/^ *//') (hard-float calls)"
    status=1
  fi
  ((status)) && echo "$attributes"
done
exit $status
