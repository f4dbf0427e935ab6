#!/usr/bin/env bash
# Checks that every include between folders of src/ points down the intended order of
# subsystems (so there is no upward edge and no cycle between folders). Prints each
# offending include and exits 1; prints the folder graph and exits 0 otherwise.
set -euo pipefail
cd "$(dirname "$0")/../src"
ORDER=(core config http identify classify stats metrics storage journal addrmon conntrack health vppdet44 policyapi client app)
declare -A rank
for i in "${!ORDER[@]}"; do rank[${ORDER[$i]}]=$i; done
bad=0
declare -A edges
for dir in */; do
  from=${dir%/}
  if [ -z "${rank[$from]+x}" ]; then
    echo "src/$from: a folder the layer order does not know (add it to ORDER)"
    bad=1
    continue
  fi
  while IFS=: read -r file line include; do
    to=${include%%/*}
    [ "$to" = "$from" ] && continue
    [ -z "${rank[$to]+x}" ] && continue  # not a src/ folder
    edges["$from -> $to"]=1
    if [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
      echo "src/$file:$line: $from includes $to, which sits above it"
      bad=1
    fi
  done < <(grep -Hn '^#include "[a-z0-9_]*/' "$from"/* | sed -E 's/^([^:]*):([0-9]*):#include "([^"]*)".*/\1:\2:\3/')
done
if [ "$bad" -ne 0 ]; then
  echo "layer order (bottom first): ${ORDER[*]}"
  exit 1
fi
printf '%s\n' "${!edges[@]}" | sort
echo "layers OK: every include between folders points down (${ORDER[*]})"
