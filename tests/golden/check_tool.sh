#!/bin/sh
# Runs mxfdemux on the shipped sample and compares its output with the
# reference beside this script: the tool's output is deterministic.
# usage: check_tool.sh MXFDEMUX SAMPLE REFERENCE ARGS...
tool=$1; sample=$2; reference=$3; shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Run beside the sample so that the name the text output shows is its own.
(cd "$(dirname "$sample")" && "$tool" "$@" "$(basename "$sample")") > "$out" || { echo "mxfdemux $* failed"; exit 1; }
diff -u "$reference" "$out" && echo "matches $(basename "$reference")"
