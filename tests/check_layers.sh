#!/usr/bin/env bash
# The folders of src/ are layers, from the ground up: a file may include its
# own folder and the folders below it, never one above. Prints every include
# that points up and fails when there is one.
set -u
src=${1:?usage: check_layers.sh SRC_DIR}
layers=(platform core io klv metadata essence streams index demux dm clips api)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]+x}" ]; then
    echo "src/$folder is not a known layer"
    status=1
    continue
  fi
  while IFS=: read -r file line target; do
    if [ -n "${rank[$target]+x}" ] && [ "${rank[$target]}" -gt "${rank[$folder]}" ]; then
      echo "${file#"$src"/}:$line includes $target/, a layer above $folder/"
      status=1
    fi
  done < <(grep -H -n -o -E '^#include "[a-z_]+/' "$dir"* 2>/dev/null | sed -E 's@^([^:]+):([0-9]+):#include "([a-z_]+)/$@\1:\2:\3@')
done
exit $status
