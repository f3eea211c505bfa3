#!/bin/sh
# Runs every "$ " command of the README's examples in order, in a scratch folder, as the README
# says they run: with kivhost on PATH and KIV naming the repository's folder. Each must end as
# its example does (status 0, or 1 for a phone that fails), never as bad input (2) or a
# failed output (3).
# Usage: readme_examples_test.sh SOURCE_DIR BIN_DIR
set -u
source_dir=$1 bin_dir=$2
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
export KIV="$source_dir" PATH="$bin_dir:$PATH" XDG_DATA_HOME="$scratch/data" NO_COLOR=1
cd "$scratch" || exit 1
failed=0 count=0
# Only the command lines of the fenced blocks, in order.
awk '/^```/ { inside = !inside; next } inside && /^\$ / { print substr($0, 3) }' "$source_dir/README.md" \
  > "$scratch/.commands"
while IFS= read -r command; do
  count=$((count + 1))
  sh -c "$command" > "$scratch/.out" 2> "$scratch/.err" < /dev/null
  status=$?
  if [ "$status" -gt 1 ]; then
    echo "README example failed with status $status: \$ $command"
    head -5 "$scratch/.err"
    failed=$((failed + 1))
  fi
done < "$scratch/.commands"
echo "$((count - failed)) passed, $failed failed"
[ "$count" -gt 5 ] && [ "$failed" -eq 0 ]
