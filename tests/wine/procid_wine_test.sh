#!/bin/sh
# Cross-builds the Windows owner lookups with mingw-w64, with a small driver
# and client, and runs the driver under Wine: real Windows code paths on
# real loopback connections.
#
# Usage: procid_wine_test.sh SOURCE_DIR WORK_DIR
# MINGW_CXX and WINE64 name other tools than the Debian packages' ones.
# Exits 77 (skipped) only when the cross compiler or Wine is missing.
set -eu

src=$1
work=$2
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "SKIP: $cxx not found (Debian package g++-mingw-w64-x86-64-posix)"
    exit 77
fi
wine=
for candidate in ${WINE64:-wine64 /usr/lib/wine/wine64}; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine=$(command -v "$candidate")
        break
    fi
done
if [ -z "$wine" ]; then
    echo "SKIP: wine64 not found (Debian package wine64)"
    exit 77
fi
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

bin=$work/bin
rm -rf "$bin"
mkdir -p "$bin/quorvantelix"

flags="-std=c++20 -O1 -Wall -Wextra -D_WIN32_WINNT=0x0A00 -static -I$src"
# shellcheck disable=SC2086
"$cxx" $flags -o "$bin/driver.exe" \
    "$src/tests/wine/procid_wine_driver.cpp" \
    "$src/procid/decision.cpp" \
    "$src/procid/lowercase.cpp" \
    "$src/procid/tcp_table.cpp" \
    "$src/procid/utf8.cpp" \
    "$src/procid/windows/provider_windows.cpp" \
    "$src/procid/windows/system_api.cpp" \
    -lws2_32
# shellcheck disable=SC2086
"$cxx" $flags -o "$bin/client.exe" "$src/tests/wine/procid_wine_client.cpp" -lws2_32

# One program under four names: the check must tell them apart by name alone.
cp "$bin/client.exe" "$bin/QuorvanTelix-client.exe"
cp "$bin/client.exe" "$bin/quorvantelix/client.exe"
cp "$bin/client.exe" "$bin/QUORVANTELİX-client.exe"

# A prefix of our own, kept between runs: making one takes a while.
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8

status=0
timeout -k 10 240 "$wine" "$bin/driver.exe" >"$work/driver.log" 2>&1 || status=$?
cat "$work/driver.log"
"$wineserver" -k >/dev/null 2>&1 || true
if [ "$status" -ne 0 ]; then
    echo "the Windows owner lookups failed under Wine (exit status $status)"
fi
exit "$status"
