#!/usr/bin/env bash
# Checks the layers' includes, installs what is missing, builds, and runs
# every test: in the ordinary build, then in the sanitized one with the
# fuzzers (scripts/sanitize.sh), then proxy.exe under Wine
# (scripts/wine-test.sh).
#   SKIP_SANITIZE=1  leaves the sanitized run out
#   SKIP_WINDOWS=1   leaves the Windows build and the Wine tests out
set -euo pipefail
cd "$(dirname "$0")"
# The layers' includes first (layers.txt): a fraction of a second, no build.
scripts/check-layers.sh
scripts/deps.sh test
# The layout of every C++ file (.clang-format), likewise before any build.
scripts/check-format.sh

# proxy.exe and the Windows test client build meanwhile, at the lowest
# priority, so that the Linux steps lose little time to them: the Windows
# libraries alone take 6 to 11 minutes or more when the cache outside the
# work tree has none for the current versions. A failed step stops them.
windows_build=""
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
    mkdir -p build-windows
    setsid nice -n 19 bash -c 'scripts/build-windows.sh && cmake --build build-windows -j2 --target relay_client' \
        >build-windows/build.log 2>&1 &
    windows_build=$!
    trap '[ -z "$windows_build" ] || kill -- -"$windows_build" 2>/dev/null || true' EXIT
fi

werror=OFF
[ "${CI:-}" = true ] && werror=ON
scripts/build.sh -DRELAY_TESTS=ON -DRELAY_WERROR=$werror
# The Wine tests run in the last step, once proxy.exe is built.
(cd build && ctest --output-on-failure -j2 --timeout 600 -LE wine)
# The same tests, and the fuzzers, under the sanitizers (SKIP_SANITIZE=1
# leaves this out).
[ "${SKIP_SANITIZE:-0}" = 1 ] || scripts/sanitize.sh -DRELAY_WERROR=$werror

if [ -n "$windows_build" ]; then
    start=$SECONDS
    status=0
    wait "$windows_build" || status=$?
    windows_build=""
    echo "test.sh: waited $((SECONDS - start)) s for the Windows build"
    if [ "$status" -ne 0 ]; then
        tail -n 100 build-windows/build.log
        exit "$status"
    fi
    grep -E '^(cached-deps|build-deps):' build-windows/build.log || true
    sed 's/^/proxy.exe: /' build-windows/proxy-libraries.txt
    # Builds nothing more now, then runs the tests.
    scripts/wine-test.sh
fi
