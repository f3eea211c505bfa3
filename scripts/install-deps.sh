#!/usr/bin/env bash
# Installs, from Debian's packages, everything the project needs to build and test.
set -euo pipefail
packages=(
  build-essential cmake binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-arm-linux-gnueabi qemu-user libc++-dev libc++abi-dev googletest
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev
  clang libclang-rt-14-dev valgrind python3
  python3-junitparser
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
