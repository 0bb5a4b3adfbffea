#!/bin/sh
# Runs a command in a network namespace of its own: loopback only, up, and
# the routing rules reordered so that a test may put a rule before the
# local table's (to make one connection's packets vanish both ways).
# RELAY_NETNS=inside tells the command it got one; where none can be made,
# or its rules cannot be changed, the command runs without it (the tests
# that need one skip themselves).
#
# Usage: tests/support/in_netns.sh COMMAND [ARG...]
#
# As root the namespace comes from `unshare -n`, otherwise from a user
# namespace (`unshare -rn`).
set -eu

if [ "${RELAY_NETNS:-}" != inside ]; then
    unshare="unshare -n"
    [ "$(id -u)" -eq 0 ] || unshare="unshare -rn"
    if $unshare true 2>/dev/null; then
        RELAY_NETNS=inside exec $unshare sh "$0" "$@"
    fi
    echo "in_netns.sh: no network namespace can be made here" >&2
    exec "$@"
fi
ip link set lo up
if ! { ip rule add pref 10 lookup local && ip rule del pref 0; }; then
    echo "in_netns.sh: routing rules cannot be changed here" >&2
    RELAY_NETNS=no-rules exec "$@"
fi
exec "$@"
