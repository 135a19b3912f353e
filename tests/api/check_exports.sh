#!/bin/sh
# Lists the dynamic symbols the shared library defines and fails when any
# of them is not an mxfDemux* function, or when a required one is missing.
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWDdBbRrVvi]$/ { print $3 }' | sort -u)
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
