#!/usr/bin/env bash
# The layering check itself: on a copy of kivhost's rooms it passes as they are, and fails,
# naming the file, when a room includes one it does not link, in a source (which the build
# refuses too) and in a header (which only this check sees).
#   check_layers_test.sh SOURCE_DIR KIVHOST_ROOMS_TXT
set -euo pipefail
source_dir=$1
rooms=$2
check=$source_dir/scripts/check-layers.sh
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
fail() { echo "check_layers_test: $*" >&2; exit 1; }

fresh() {
  rm -rf "$copy/kivhost"
  cp -r "$source_dir/host/kivhost" "$copy/kivhost"
}

expect_refusal() {  # what, file, include
  local out
  if out=$(bash "$check" "$rooms" "$copy/kivhost" 2>&1); then fail "$1: the check passed"; fi
  [[ $out == *"$2:"*"includes \"$3\": room '${2%%/*}' does not link room '${3%%/*}'"* ]] ||
    fail "$1: the check said: $out"
}

fresh
bash "$check" "$rooms" "$copy/kivhost" || fail "the rooms as they are do not pass"

fresh
sed -i '0,/^#include "results\/spool.h"/s//&\n#include "run\/station_log.h"/' "$copy/kivhost/results/spool.cpp"
grep -q '^#include "run/station_log.h"' "$copy/kivhost/results/spool.cpp" || fail "no include added to the copy"
expect_refusal "a source" "results/spool.cpp" "run/station_log.h"

fresh
printf '#pragma once\n#include "page/html_page.h"\n' >"$copy/kivhost/record/stray.h"
expect_refusal "a header" "record/stray.h" "page/html_page.h"

fresh
mkdir "$copy/kivhost/extra"
out=$(bash "$check" "$rooms" "$copy/kivhost" 2>&1) && fail "a folder that is no room passed"
[[ $out == *"folder 'extra' is no room"* ]] || fail "a folder that is no room: $out"
echo "check_layers_test: passed"
