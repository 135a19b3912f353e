#!/bin/sh
# Runs mxfdemux on a file beside the project and compares its output with the
# reference beside this script: the tool's output is deterministic. A
# reference named *.err holds what a failing run prints on stderr, then the
# line "exit status N".
# usage: check_tool.sh MXFDEMUX FILE REFERENCE ARGS...
# A Windows build (MXFDEMUX ending in .exe) runs under Wine, or under
# $VX_WINE when that names the emulator; its output must match byte for byte
# (lines end in "\n" there too).
tool=$1; file=$2; reference=$3; shift 3
run=
case "$tool" in
  *.exe) [ "$(uname -s)" = Linux ] && run=${VX_WINE:-wine} ;;
esac
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Run beside the file so that the name the output shows is its own.
dir=$(dirname "$file"); name=$(basename "$file")
case "$reference" in
*.err)
    status=0
    (cd "$dir" && $run "$tool" "$@" "$name") > /dev/null 2> "$out" || status=$?
    [ "$status" -ne 0 ] || { echo "mxfdemux $* $name did not fail"; exit 1; }
    echo "exit status $status" >> "$out"
    ;;
*)
    (cd "$dir" && $run "$tool" "$@" "$name") > "$out" || { echo "mxfdemux $* failed"; exit 1; }
    ;;
esac
diff -u "$reference" "$out" && echo "matches $(basename "$reference")"
