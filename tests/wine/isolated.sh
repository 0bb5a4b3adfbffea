#!/bin/sh
# Runs a command in a network namespace of its own, with only the loopback
# interface (up), and with a throw-away Wine prefix: WINEPREFIX names a new
# folder, removed afterwards together with the wineserver that served it.
# With --boot the prefix is made before the command runs.
#
# Usage: tests/wine/isolated.sh [--boot] COMMAND [ARG...]
#
# Why: Wine's TCP owner table costs about 1 ms per row of the system's TCP
# table per call, so on a busy machine (thousands of TIME_WAIT rows) one
# client process check takes minutes. In a namespace of its own the table
# holds only the test's own sockets. The prefix must be new as well: the
# wineserver creates Wine's sockets, so one that was started outside the
# namespace would put them outside it.
#
# As root the namespace comes from `unshare -n`, otherwise from a user
# namespace (`unshare -rn`). Where neither is allowed the command runs in
# the machine's own network, with a warning. WINE64 names the Wine loader.
set -eu

if [ "${RELAY_WINE_NETNS:-}" != inside ]; then
    unshare="unshare -n"
    [ "$(id -u)" -eq 0 ] || unshare="unshare -rn"
    if $unshare true 2>/dev/null; then
        RELAY_WINE_NETNS=inside exec $unshare sh "$0" "$@"
    fi
    echo "isolated.sh: no network namespace can be made here; running in the machine's own network" \
         "(Wine's owner lookups slow down with every TCP connection the machine has)" >&2
else
    ip link set lo up
fi

boot=false
if [ "${1:-}" = --boot ]; then
    boot=true
    shift
fi

wine=${WINE64:-}
if [ -z "$wine" ]; then
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
fi
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/wine-prefix-XXXXXX")
export WINEPREFIX WINE64="$wine"
export WINEDEBUG=-all
# No Mono or Gecko installer when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine reads the Unix command line in the locale's character set.
export LC_ALL=C.UTF-8
cleanup() {
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if $boot; then
    # The wineserver stays up until the end, instead of starting anew
    # between two programs.
    "$wineserver" -p
    "$wine" wineboot --init >/dev/null 2>&1
fi
status=0
"$@" || status=$?
exit "$status"
