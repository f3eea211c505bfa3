#!/usr/bin/env bash
# kivhost's rooms include only themselves and the rooms they link: CMake's ROOMS
# (host/kivhost/CMakeLists.txt) are the one statement of that, which the build writes to
# kivhost_rooms.txt, one line per room: the room, then every room it links. The build
# refuses a source that includes a room it does not link (each room is its own include
# root); this check holds every file of a room to the same, headers included, and fails
# naming the file, its line and the include.
#   scripts/check-layers.sh build/host/kivhost/kivhost_rooms.txt [ROOMS_FOLDER]
# ROOMS_FOLDER defaults to host/kivhost.
set -euo pipefail
rooms_file=${1:?usage: check-layers.sh KIVHOST_ROOMS_TXT [ROOMS_FOLDER]}
folder=${2:-$(dirname "$0")/../host/kivhost}
[[ -r $rooms_file ]] || { echo "check-layers: cannot read '$rooms_file' (the build writes it)" >&2; exit 2; }
declare -A reach
while read -r room links; do
  [[ -n $room ]] && reach[$room]=" $room $links "
done <"$rooms_file"
cd "$folder"
status=0
for dir in */; do
  room=${dir%/}
  if [[ -z ${reach[$room]+set} ]]; then
    echo "check-layers: folder '$room' is no room that CMake declares (kivhost_room in CMakeLists.txt)" >&2
    status=1
    continue
  fi
  while IFS= read -r -d '' file; do
    while IFS=: read -r line include; do
      target=${include%%/*}
      [[ -z ${reach[$target]+set} || ${reach[$room]} == *" $target "* ]] && continue
      echo "check-layers: $file:$line includes \"$include\": room '$room' does not link room '$target'" >&2
      status=1
    done < <(grep -n -o '^#include "[a-z_]*/[^"]*"' "$file" | sed 's/#include "\(.*\)"/\1/')
  done < <(find "$room" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) -print0)
done
exit $status
