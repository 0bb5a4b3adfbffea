#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/deps.sh build   what building and running need
#   scripts/deps.sh test    that, plus the test peers, the Windows cross tools
#                           (with what building the Windows libraries from
#                           Debian's sources needs), Wine, and clang with its
#                           sanitizer and libFuzzer runtimes
set -euo pipefail

build_packages=(cmake make g++ pkg-config libboost1.81-dev libboost-url1.81-dev libssl-dev
                libnghttp2-dev curl nginx openssl)
test_packages=(libgtest-dev g++-mingw-w64-x86-64-posix dpkg-dev patch wine64 iproute2 python3
               clang-14 libclang-rt-14-dev llvm-14)

wanted=("${build_packages[@]}")
if [ "${1:-build}" = test ]; then wanted+=("${test_packages[@]}"); fi

missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
