#!/usr/bin/env bash
# proxy.exe under Wine, end to end: builds the Windows program with
# scripts/build-windows.sh, the Windows test client and the Linux test
# driver (tests/wine_e2e_test.cpp), then runs the tests labelled "wine" in a
# network namespace of their own with a throw-away Wine prefix
# (tests/wine/isolated.sh). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
scripts/build-windows.sh
cmake --build build-windows -j2 --target relay_client trust_root
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=ON >/dev/null
fi
cmake --build build -j2 --target wine_e2e_test
echo "wine-test: built in $((SECONDS - start)) s"

export PROXY_EXE=$PWD/build-windows/proxy.exe
export RELAY_CLIENT_EXE=$PWD/build-windows/tests/wine/relay_client.exe
export TRUST_ROOT_EXE=$PWD/build-windows/tests/wine/trust_root.exe
tests/wine/isolated.sh --boot ctest --test-dir build -L wine --no-tests=error --output-on-failure -j2 --timeout 300 "$@"
echo "wine-test: built and tested in $((SECONDS - start)) s"
