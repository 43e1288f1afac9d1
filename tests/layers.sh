#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# No folder includes from a layer above it: each folder lists the folders it
# may include from. The link lines alone would not catch a header-only use.
# usage: layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"
declare -A allowed=(
  [base]="base"
  [transport]="base transport"
  [core]="base transport core"
  [desktop]="base desktop"
  [ui]="base transport core desktop ui"
  [app]="base transport core desktop ui app"
  [cli]="base transport core cli"
)
status=0
for folder in "${!allowed[@]}"; do
  [[ -d $folder ]] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    used=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$line")
    [[ " ${allowed[$folder]} " == *" $used "* ]] && continue
    echo "$file includes from $used/, a layer $folder/ must not use"
    status=1
  done < <(grep -rHE '^#include "[a-z]+/' "$folder" --include='*.cpp' --include='*.h' || true)
done
for folder in */; do
  folder=${folder%/}
  [[ $folder == tests || $folder == bench ]] && continue
  if [[ -f $folder/CMakeLists.txt && -z ${allowed[$folder]+x} ]] &&
     grep -q 'add_library' "$folder/CMakeLists.txt"; then
    echo "$folder/ holds a library target but has no place among the layers here"
    status=1
  fi
done
exit $status
