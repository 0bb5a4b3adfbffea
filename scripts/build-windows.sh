#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/proxy.exe (64-bit, static,
# windowed), with mingw-w64. Installs the Debian packages it needs (only those
# missing), builds the libraries once into build-windows/deps (about 13
# minutes on two cores; delete that directory to rebuild them), then the
# program. Extra arguments go to CMake's configure step; JOBS sets the
# parallel jobs (2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-2}
out=$root/build-windows
deps=$out/deps

packages=(g++-mingw-w64-x86-64-posix cmake make perl dpkg-dev patch pkg-config
          libboost1.81-dev)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

if [ ! -f "$deps/.complete" ]; then
    rm -rf "$deps"
    JOBS=$jobs scripts/windows/build-deps.sh "$deps"
fi

cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/toolchain-mingw.cmake" \
    -DRELAY_DEPS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF "$@" >/dev/null
cmake --build "$out" -j"$jobs" --target proxy
echo "built $out/proxy.exe" >&2
