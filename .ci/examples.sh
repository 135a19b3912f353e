#!/usr/bin/env bash
# CI step: install the library from an existing build folder into a temporary
# prefix, build the example hosts against the installed tree (with its CMake
# package and with its pkg-config file), run them on the sample and compare
# their unit counts and bytes per stream with `mxfdemux packets`; then build
# the three Debian packages in a build of their own, which links the system's
# C++ runtime as Debian asks (VX_STATIC_CXX_RUNTIME=OFF), and check what each
# holds and that lintian finds no error in it.
#
#     .ci/examples.sh [BUILD_DIR]     (default: build, configured and built first when missing)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
sample=samples/sample.mxf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "examples: $*" >&2
  exit 1
}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DVX_BUILD_TESTS=OFF
fi
cmake --build "$build" -j"$(nproc)" --target vx_demux_mxf mxfdemux

echo "== install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$build/vx_demux_mxf.pc")
for f in "$libdir/libvx_demux_mxf.so" "$libdir/libvx_demux_mxf.so.15" include/vx_demux_mxf.h bin/mxfdemux \
  "$libdir/pkgconfig/vx_demux_mxf.pc" "$libdir/cmake/vx_demux_mxf/vx_demux_mxfConfig.cmake" \
  "$libdir/cmake/vx_demux_mxf/vx_demux_mxfConfigVersion.cmake" share/man/man1/mxfdemux.1.gz \
  share/doc/libvx-demux-mxf-dev/examples/push_host.c; do
  [ -e "$prefix/$f" ] || fail "the install lacks $f"
done
[ "$(readlink "$prefix/$libdir/libvx_demux_mxf.so.15")" = libvx_demux_mxf.so.15.4.0 ] || fail "SONAME link"
# The manual page names every option and command of the tool.
for name in $(grep -o '{"--[a-z0-9-]*"' tools/mxfdemux/options.cpp | tr -d '{"') \
  $(grep -o '{"[a-z0-9-]*", for_' tools/mxfdemux/options.cpp | cut -d'"' -f2); do
  grep -q -- "${name//-/\\\\-}" doc/mxfdemux.1 || fail "doc/mxfdemux.1 does not document $name"
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -z -ww doc/mxfdemux.1 2>&1)
  [ -z "$warnings" ] || fail "the manual page has roff warnings: $warnings"
fi

echo "== build the examples with find_package(vx_demux_mxf)"
cmake -S examples -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

echo "== build the examples with pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
mkdir -p "$work/pc-build"
for e in push_host pull_host; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror examples/$e.c -o "$work/pc-build/$e" \
    $(pkg-config --cflags --libs vx_demux_mxf)
done

echo "== run them on $sample"
# What each stream should receive: units and bytes as the installed tool
# reports them (it finds the installed library through its run path).
"$prefix/bin/mxfdemux" packets --csv "$sample" >"$work/packets.csv"
awk -F, 'NR > 1 { n[$1]++; b[$1] += $5 } END { for (s in n) print s, n[s], b[s] }' "$work/packets.csv" |
  sort -n >"$work/expected"
[ -s "$work/expected" ] || fail "mxfdemux packets delivered nothing"
"$prefix/bin/mxfdemux" extract "$sample" -o "$work/extract" >/dev/null

for host in cmake-build/push_host cmake-build/pull_host pc-build/push_host pc-build/pull_host; do
  out=$work/out-${host//\//-}
  mkdir -p "$out"
  LD_LIBRARY_PATH=$prefix/$libdir "$work/$host" "$sample" "$out" >"$out.txt" || fail "$host failed"
  while read -r stream units bytes; do
    grep -qx "stream $stream: $units units, $bytes bytes" "$out.txt" ||
      fail "$host: stream $stream should report $units units, $bytes bytes; it printed: $(cat "$out.txt")"
    [ "$(wc -c <"$out/stream$stream.bin")" -eq "$bytes" ] || fail "$host: stream$stream.bin is not $bytes bytes"
    # Elementary streams are extracted exactly as delivered (sound goes to WAVE).
    for x in "$work/extract/stream$stream".*; do
      case $x in *.wav) ;; *) cmp -s "$x" "$out/stream$stream.bin" || fail "$host: stream $stream differs from $x" ;; esac
    done
  done <"$work/expected"
  echo "$host: units and bytes of every stream as mxfdemux packets reports them"
done

echo "== Debian packages"
deb_build=$work/deb-build
cmake -S . -B "$deb_build" -DVX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DVX_STATIC_CXX_RUNTIME=OFF >/dev/null
cmake --build "$deb_build" -j"$(nproc)" >/dev/null
(cd "$deb_build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb_libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$deb_build/vx_demux_mxf.pc")
check_package() {
  local name=$1
  shift
  local deb
  deb=$(ls "$work"/deb/"${name}"_15.4.0_*.deb 2>/dev/null) || fail "cpack built no $name package"
  dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/$name.contents"
  for f in "$@" "./usr/share/doc/$name/copyright" "./usr/share/doc/$name/changelog.gz"; do
    grep -qx -- "$f" "$work/$name.contents" || fail "$(basename "$deb") lacks $f"
  done
  dpkg-deb -f "$deb" Maintainer | grep -qv localhost || fail "$(basename "$deb"): the maintainer's address is on localhost"
  if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" >"$work/$name.lintian" 2>&1 || true
    if grep -q '^E: ' "$work/$name.lintian"; then
      cat "$work/$name.lintian" >&2
      fail "lintian finds errors in $(basename "$deb")"
    fi
  fi
  echo "$(basename "$deb"): $(wc -l <"$work/$name.contents") entries, no lintian error"
}
check_package libvx-demux-mxf15 "./usr/$deb_libdir/libvx_demux_mxf.so.15.4.0" "./usr/$deb_libdir/libvx_demux_mxf.so.15"
check_package libvx-demux-mxf-dev "./usr/$deb_libdir/libvx_demux_mxf.so" ./usr/include/vx_demux_mxf.h \
  "./usr/$deb_libdir/pkgconfig/vx_demux_mxf.pc" "./usr/$deb_libdir/cmake/vx_demux_mxf/vx_demux_mxfConfig.cmake" \
  "./usr/$deb_libdir/cmake/vx_demux_mxf/vx_demux_mxfConfigVersion.cmake" \
  "./usr/$deb_libdir/cmake/vx_demux_mxf/vx_demux_mxfTargets.cmake" \
  ./usr/share/doc/libvx-demux-mxf-dev/examples/push_host.c ./usr/share/doc/libvx-demux-mxf-dev/examples/pull_host.c
check_package mxfdemux ./usr/bin/mxfdemux ./usr/share/man/man1/mxfdemux.1.gz
# The packages' binaries link the system's C++ runtime.
dpkg-deb -x "$(ls "$work"/deb/libvx-demux-mxf15_*.deb)" "$work/deb-root"
readelf -d "$work/deb-root/usr/$deb_libdir/libvx_demux_mxf.so.15.4.0" | grep -q 'NEEDED.*libstdc++' ||
  fail "the packaged library does not link the system's C++ runtime"
