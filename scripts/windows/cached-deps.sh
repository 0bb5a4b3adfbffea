#!/usr/bin/env bash
# Prints the install prefix of the Windows libraries (scripts/windows/
# build-deps.sh) that fit the source versions the package lists offer now,
# the cross compiler's packages and the build recipe, building them first
# when the cache has no such build. The cache lives outside the work tree,
# in RELAY_WINDOWS_CACHE (default ~/.cache/loopback-relay/windows-deps), so
# that every clone on the machine shares it; a new source version or recipe
# makes a new entry. One build at a time: a second caller waits for the
# first. Builds unused for 30 days are removed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${RELAY_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/loopback-relay/windows-deps}
mkdir -p "$cache"

log() { echo "cached-deps: $*" >&2; }

key=$("$here/build-deps.sh" --key)
entry=$cache/$(echo "$key" | sha256sum | cut -c1-16)

if [ ! -f "$entry/.complete" ]; then
    exec 9>"$cache/.lock"
    if ! flock -n 9; then
        log "another build of the Windows libraries is running; waiting for it"
        flock 9
    fi
    if [ ! -f "$entry/.complete" ]; then
        log "no build of the Windows libraries for these versions yet; building into $entry" \
            "(11 minutes on two quiet cores, up to half an hour on busy ones)"
        start=$SECONDS
        rm -rf "$entry" "$entry-src"
        "$here/build-deps.sh" "$entry"
        echo "$key" >"$entry/KEY.txt"
        log "built in $((SECONDS - start)) s"
        find "$cache" -mindepth 2 -maxdepth 2 -name .complete -mtime +30 -printf '%h\n' | while read -r old; do
            log "removing $old (unused for 30 days)"
            rm -rf "$old"
        done
    fi
    exec 9>&-
fi
# Marks the entry as in use.
touch "$entry/.complete"
echo "$entry"
