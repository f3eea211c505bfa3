#!/bin/sh
# Runs every "$ " command of a document's examples in order (the README by default), in a
# scratch folder, as the README says they run: with kivhost on PATH and KIV naming the
# repository's folder. Each must end as its example does: an example whose output shows
# kivhost's refusal ("kivhost: ...") must be refused as bad input (status 2) with that line,
# unless the file it names is not there to read; any other must end with status 0, or 1 for a
# phone that fails, never as bad input (2) or a failed output (3).
# Usage: readme_examples_test.sh SOURCE_DIR BIN_DIR [DOCUMENT]
set -u
source_dir=$1 bin_dir=$2 document=${3:-README.md}
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
export KIV="$source_dir" PATH="$bin_dir:$PATH" XDG_DATA_HOME="$scratch/data" NO_COLOR=1
cd "$scratch" || exit 1
failed=0 count=0
# The command lines of the fenced blocks, in order, each with the first line shown after it.
awk '
  function flush() { if (pending != "") print pending "\t" first; pending = ""; first = "" }
  /^```/ { if (inside) flush(); inside = !inside; next }
  inside && /^\$ / { flush(); pending = substr($0, 3); got = 0; next }
  inside && pending != "" && !got { first = $0; got = 1 }
' "$source_dir/$document" > "$scratch/.commands"
tab=$(printf '\t')
while IFS="$tab" read -r command shown; do
  count=$((count + 1))
  sh -c "$command" > "$scratch/.out" 2> "$scratch/.err" < /dev/null
  status=$?
  case "$shown" in
    "kivhost: "*)
      # The documents shorten the checkout's folder ($KIV) away.
      said=$(head -1 "$scratch/.err" | sed "s|$source_dir/||g")
      case "$said" in
        "kivhost: cannot read "*) ;;  # an input file the document does not show
        *)
          if [ "$status" -ne 2 ] || [ "$said" != "$shown" ]; then
            echo "$document example refused otherwise (status $status): \$ $command"
            echo "  shown: $shown"
            echo "  said:  $said"
            failed=$((failed + 1))
          fi ;;
      esac ;;
    *)
      if [ "$status" -gt 1 ]; then
        echo "$document example failed with status $status: \$ $command"
        head -5 "$scratch/.err"
        failed=$((failed + 1))
      fi ;;
  esac
done < "$scratch/.commands"
echo "$document: $((count - failed)) passed, $failed failed"
[ "$count" -gt 5 ] && [ "$failed" -eq 0 ]
