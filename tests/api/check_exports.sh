#!/bin/sh
# Lists the dynamic symbols the shared library defines and fails when any
# of them is not an mxfDemux* function, or when a function the public header
# declares is not defined (a host calling it would fail to link).
# A Windows DLL's names come from its export table (objdump -p).
# usage: check_exports.sh LIBRARY HEADER
lib="$1"
header="$2"
case "$lib" in
  *.dll|*.DLL)
    symbols=$(${OBJDUMP:-x86_64-w64-mingw32-objdump} -p "$lib" |
      awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && NF == 0 { table = 0 }
           table && $1 == "[" { print $3 } table && $1 ~ /^\[[0-9]+\]$/ { print $2 }' | sort -u) ;;
  *)
    symbols=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWDdBbRrVvi]$/ { print $3 }' | sort -u) ;;
esac
status=0
for s in $symbols; do
  case "$s" in
    mxfDemux*) ;;
    _init|_fini|_edata|_end|__bss_start) ;;
    *) echo "unexpected export: $s"; status=1 ;;
  esac
done
declared=$(sed -n 's/^MXFDMUX_API[^(]*[ *]\(mxfDemux[A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$declared" ] || { echo "no declarations found in $header"; status=1; }
for required in $declared; do
  echo "$symbols" | grep -qx "$required" || { echo "declared but not defined: $required"; status=1; }
done
[ $status -eq 0 ] && echo "exports: $(echo "$symbols" | grep -c '^mxfDemux') mxfDemux functions, each one the header declares, nothing else"
exit $status
