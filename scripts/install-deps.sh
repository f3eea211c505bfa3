#!/usr/bin/env bash
# Installs, from Debian's packages, everything the project needs to build and test.
set -euo pipefail
packages=(
  build-essential cmake binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-arm-linux-gnueabi qemu-user libc++-dev libc++abi-dev googletest
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev
  clang libclang-rt-14-dev valgrind python3
  python3-junitparser libxml2-utils
  libsqlite3-dev sqlite3
  postgresql libpq-dev libpqxx-dev libpcre2-dev
  libjs-chart.js chromium libcivetweb-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "install-deps.sh: these Debian packages are missing and neither root nor sudo is at hand" \
        "to install them; as root, run: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    sudo="sudo"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
