#!/usr/bin/env bash
# Seeds a configuration folder from the factory files beside the programs,
# leaving every file that already exists alone.
# Usage: prepare-home.sh PROGRAM_FOLDER HOME_FOLDER
set -euo pipefail
bin=$1
home=$2
mkdir -p "$home"
for file in "$bin"/defaults/*; do
  # The factory filter list seeds the data folder; the gateway copies it there.
  [[ $(basename "$file") == filters.xml ]] && continue
  target="$home/$(basename "$file")"
  if [[ ! -e "$target" ]]; then
    cp "$file" "$target"
    echo "created $target"
  fi
done
