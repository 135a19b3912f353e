#!/bin/sh
# Installs the build tree into a temporary prefix and checks that
# gst-inspect-1.0 finds vxmxfdemux in the installed plugin folder, at rank
# secondary.
#     check_install.sh BUILD_DIR PLUGIN_SUBDIR [PRELOAD]
# PRELOAD (sanitizer builds): the sanitizer runtime that an instrumented
# plugin needs in an uninstrumented gst-inspect-1.0.
set -eu
build=$1
subdir=$2
preload=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
plugin=$work/prefix/$subdir/libgstvxmxf.so
[ -f "$plugin" ] || { echo "the install lacks $subdir/libgstvxmxf.so" >&2; exit 1; }
export GST_PLUGIN_PATH="$work/prefix/$subdir" GST_REGISTRY="$work/registry.bin"
if [ -n "$preload" ]; then
  export LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0
fi
gst-inspect-1.0 vxmxfdemux >"$work/inspect.txt" 2>&1 || { cat "$work/inspect.txt" >&2; exit 1; }
grep -q "Rank *secondary" "$work/inspect.txt" || { cat "$work/inspect.txt" >&2; exit 1; }
grep -q "Filename *$plugin" "$work/inspect.txt" || { cat "$work/inspect.txt" >&2; exit 1; }
echo "gst-inspect-1.0 finds vxmxfdemux in $subdir"
