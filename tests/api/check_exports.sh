#!/bin/sh
# Lists the dynamic symbols the shared library defines and fails when any
# of them is not an mxfDemux* function, or when a required one is missing.
# A Windows DLL's names come from its export table (objdump -p).
lib="$1"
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
for required in mxfDemuxNew mxfDemuxFree mxfDemuxGetAPIExt; do
  echo "$symbols" | grep -qx "$required" || { echo "missing export: $required"; status=1; }
done
[ $status -eq 0 ] && echo "exports: $(echo "$symbols" | grep -c '^mxfDemux') mxfDemux functions, nothing else"
exit $status
