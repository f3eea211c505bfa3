#!/usr/bin/env bash
# kivhost's rooms are layered: a room includes only itself and the rooms below it, so each
# builds and is tested without those above. Fails, naming the file and the include, when one
# reaches up. The order and the reasons are in docs/kivhost-tour.md ("The code").
set -euo pipefail
cd "$(dirname "$0")/../host/kivhost"
rooms=(common judge input phone record report run results page commands)
declare -A below
seen=""
for room in "${rooms[@]}"; do
  below[$room]="$seen $room"
  seen="$seen $room"
done
status=0
for room in "${rooms[@]}"; do
  for file in "$room"/*; do
    [[ -f $file ]] || continue
    while IFS=: read -r line include; do
      target=${include%%/*}
      [[ " ${below[$room]} " == *" $target "* ]] && continue
      echo "check-layers: $file:$line includes \"$include\": room '$target' is above '$room'" >&2
      status=1
    done < <(grep -n -o '^#include "[a-z_]*/[^"]*"' "$file" | sed 's/#include "\(.*\)"/\1/')
  done
done
exit $status
