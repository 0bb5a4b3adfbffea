#!/bin/sh
# Cross-builds the Windows owner lookups with mingw-w64, with a small driver
# and client, and runs the driver under Wine: real Windows code paths on
# real loopback connections. Then, while 2,000 more connections (Linux
# ones, held by hold_connections.py) lengthen the owner table, ten requests
# on one connection: only the first may read the table.
#
# Usage: procid_wine_test.sh SOURCE_DIR WORK_DIR [bench]
# With "bench", no checks: what a connection's first and later requests
# cost, with 0 and with 2,000 more rows, printed.
# Run it in a network namespace of its own (isolated.sh): every TCP
# connection of the namespace is a row of the table.
# MINGW_CXX and WINE64 name other tools than the Debian packages' ones.
# Exits 77 (skipped) only when the cross compiler or Wine is missing.
set -eu

src=$1
work=$2
mode=${3:-test}
rows=2000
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
    -lws2_32 -liphlpapi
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

holder=
stop_holding() {
    if [ -n "$holder" ]; then
        kill "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
        holder=
    fi
}
trap stop_holding EXIT
# Starts holding $rows more rows; returns once they are all open.
hold_rows() {
    rm -f "$work/rows.ready"
    python3 "$src/tests/wine/hold_connections.py" "$rows" "$work/rows.ready" &
    holder=$!
    tries=0
    while [ ! -f "$work/rows.ready" ]; do
        tries=$((tries + 1))
        if ! kill -0 "$holder" 2>/dev/null || [ "$tries" -gt 600 ]; then
            echo "the $rows rows could not be opened"
            return 1
        fi
        sleep 0.1
    done
}

status=0
# The driver's output, shown as it ends.
driver() {
    timeout -k 10 240 "$wine" "$bin/driver.exe" "$@" >"$work/driver.log" 2>&1 || status=$?
    cat "$work/driver.log"
}
if [ "$mode" = bench ]; then
    driver bench
    hold_rows
    driver bench
else
    driver
    echo "ten requests on one connection, $rows more rows in the table:"
    hold_rows
    driver crowd "$rows"
fi
stop_holding
"$wineserver" -k >/dev/null 2>&1 || true
if [ "$status" -ne 0 ]; then
    echo "the Windows owner lookups failed under Wine (exit status $status)"
fi
exit "$status"
