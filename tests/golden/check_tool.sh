#!/bin/sh
# Runs mxfdemux on the shipped sample and compares its output with the
# reference beside this script: the tool's output is deterministic.
# usage: check_tool.sh MXFDEMUX SAMPLE REFERENCE ARGS...
# A Windows build (MXFDEMUX ending in .exe) runs under Wine, or under
# $VX_WINE when that names the emulator; its output must match byte for byte
# (lines end in "\n" there too).
tool=$1; sample=$2; reference=$3; shift 3
run=
case "$tool" in
  *.exe) [ "$(uname -s)" = Linux ] && run=${VX_WINE:-wine} ;;
esac
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Run beside the sample so that the name the text output shows is its own.
(cd "$(dirname "$sample")" && $run "$tool" "$@" "$(basename "$sample")") > "$out" || { echo "mxfdemux $* failed"; exit 1; }
diff -u "$reference" "$out" && echo "matches $(basename "$reference")"
