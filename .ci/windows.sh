#!/usr/bin/env bash
# CI, Windows stage: cross-build the library, the tool and the tests for
# Windows x64 with mingw-w64, then run the whole unit suite once, the export
# check and the golden tests under Wine, headless. The conformance tests run
# inside the unit suite when the corpus is there (../shared/corpus, seen by
# Wine as Z:).
#
# By hand: .ci/windows.sh             (build folder build-win)
#          VX_WINDOWS_BUILD=dir .ci/windows.sh
#          VX_GTEST_FILTER='Platform*' .ci/windows.sh   (part of the suite)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

packages=(cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

# Debian's wine64 package keeps its programs in /usr/lib/wine; the wine
# package adds the commands in /usr/bin.
first_of() {
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then command -v "$candidate"; return; fi
  done
  return 1
}
wine=$(first_of wine64 /usr/lib/wine/wine64 wine)
wineserver=$(first_of wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver)
export VX_WINE=$wine

build=${VX_WINDOWS_BUILD:-build-win}
jobs=${VX_JOBS:-$(nproc)}

echo "== windows: cross-build ($build)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DVX_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs"

# A Wine prefix of our own, made once and removed at the end, so that no
# earlier state and no display is involved.
wine_home=$(mktemp -d)
export WINEPREFIX=$wine_home/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$wine_home"
}
trap cleanup EXIT
echo "== windows: wine prefix"
"$wine" wineboot -i >/dev/null 2>&1
# One wine server for the whole stage: a server that ends between two
# programs has dropped a program's connection ("recvmsg: Connection reset
# by peer") on a loaded machine.
"$wineserver" -p >/dev/null 2>&1 || true

bin=$build/bin
status=0
# A suite that fails is run once more: a test that fails, fails again, while
# Wine losing a program's connection to its server does not repeat. A pass
# on the second run is reported.
run_suite() {
  local exe=$1
  shift
  echo "-- $exe"
  "$wine" "$bin/$exe" --gtest_brief=1 --gtest_color=no "$@" && return
  echo "-- $exe failed; running it again"
  if "$wine" "$bin/$exe" --gtest_brief=1 --gtest_color=no "$@"; then
    echo "NOTE: $exe passed on its second run"
  else
    echo "FAILED: $exe"
    status=1
  fi
}

echo "== windows: unit suite under wine"
filter=()
[ -n "${VX_GTEST_FILTER:-}" ] && filter=(--gtest_filter="$VX_GTEST_FILTER")
run_suite vx_unit_tests.exe "${filter[@]}"
if [ -z "${VX_GTEST_FILTER:-}" ]; then
  run_suite vx_allocation_sweep.exe
  run_suite mxf_writer_test.exe
fi

echo "== windows: runtime linked statically"
for f in "$bin"/*.dll "$bin"/*.exe; do
  if x86_64-w64-mingw32-objdump -p "$f" | grep -iE 'DLL Name: (libstdc\+\+|libgcc|libwinpthread)'; then
    echo "FAILED: $f needs a mingw runtime DLL"
    status=1
  fi
done

echo "== windows: exports, C header, golden output"
ctest --test-dir "$build" --output-on-failure -R '^(shared_library_exports|c_header_check|mxfdemux_golden_.*)$' ||
  status=1

echo "== windows: stage took $((SECONDS - started)) s"
exit $status
