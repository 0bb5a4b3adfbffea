#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/proxy.exe (64-bit, static,
# windowed), with mingw-w64. Installs the Debian packages it needs (only those
# missing: scripts/deps.sh windows), takes the libraries from the cache
# outside the work tree (scripts/windows/cached-deps.sh; the first build of
# them takes 11 minutes or more on two cores), then builds the program.
# Beside it, build-windows/proxy-libraries.txt names the library versions
# linked in.
# Extra arguments go to CMake's configure step; JOBS sets the parallel jobs
# (2); RELAY_DEPS_PREFIX names libraries built elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-2}
out=$root/build-windows

scripts/deps.sh windows

deps=${RELAY_DEPS_PREFIX:-$(JOBS=$jobs scripts/windows/cached-deps.sh)}

cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/toolchain-mingw.cmake" \
    -DRELAY_DEPS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF "$@" >/dev/null
cmake --build "$out" -j"$jobs" --target proxy
if [ -f "$deps/VERSIONS.txt" ]; then
    cp "$deps/VERSIONS.txt" "$out/proxy-libraries.txt"
    echo "built $out/proxy.exe with:" >&2
    sed 's/^/  /' "$out/proxy-libraries.txt" >&2
else
    echo "built $out/proxy.exe" >&2
fi
