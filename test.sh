#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: in the ordinary
# build, then in the sanitized one with the fuzzers (scripts/sanitize.sh),
# then proxy.exe under Wine (scripts/wine-test.sh).
#   SKIP_SANITIZE=1  leaves the sanitized run out
#   SKIP_WINDOWS=1   leaves the Windows build and the Wine tests out
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test

# The Windows libraries take 11 minutes or more to build when the cache
# outside the work tree has none for the current versions. They build
# meanwhile, at the lowest priority, so that the Linux steps lose little
# time to them; a failed step stops them.
windows_deps=""
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
    mkdir -p build-windows
    setsid nice -n 19 scripts/windows/cached-deps.sh >build-windows/deps.log 2>&1 &
    windows_deps=$!
    trap '[ -z "$windows_deps" ] || kill -- -"$windows_deps" 2>/dev/null || true' EXIT
fi

werror=OFF
[ "${CI:-}" = true ] && werror=ON
scripts/build.sh -DRELAY_TESTS=ON -DRELAY_WERROR=$werror
# The Wine tests run in the last step, once proxy.exe is built.
(cd build && ctest --output-on-failure -j2 --timeout 600 -LE wine)
# The same tests, and the fuzzers, under the sanitizers (SKIP_SANITIZE=1
# leaves this out).
[ "${SKIP_SANITIZE:-0}" = 1 ] || scripts/sanitize.sh -DRELAY_WERROR=$werror

if [ -n "$windows_deps" ]; then
    start=$SECONDS
    status=0
    wait "$windows_deps" || status=$?
    windows_deps=""
    echo "test.sh: waited $((SECONDS - start)) s for the Windows libraries"
    if [ "$status" -ne 0 ]; then
        tail -n 100 build-windows/deps.log
        exit "$status"
    fi
    grep -E '^(cached-deps|build-deps):' build-windows/deps.log || true
    scripts/wine-test.sh
fi
