#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those that are missing
# (apt-get, through sudo when not run as root). The one place that does so.
#   scripts/deps.sh build     what building and running need (./run.sh)
#   scripts/deps.sh test      that, plus the test peers, the Windows cross tools
#                             (with what building the Windows libraries from
#                             Debian's sources needs), Wine, and clang with its
#                             sanitizer and libFuzzer runtimes (./test.sh)
#   scripts/deps.sh windows   the cross build of proxy.exe alone
#                             (scripts/build-windows.sh), without recommended
#                             packages
#   scripts/deps.sh bench     what building needs, plus the peers and tools
#                             of bench/compare.sh
set -euo pipefail

build_packages=(cmake make g++ pkg-config libboost1.81-dev libboost-url1.81-dev libssl-dev
                libnghttp2-dev curl nginx openssl)
test_packages=(libgtest-dev g++-mingw-w64-x86-64-posix dpkg-dev patch wine64 iproute2 python3
               clang-14 clang-format-14 libclang-rt-14-dev llvm-14)
windows_packages=(g++-mingw-w64-x86-64-posix cmake make perl dpkg-dev patch pkg-config
                  libboost1.81-dev)
bench_packages=(wrk nginx haproxy linux-perf strace curl openssl)

options=()
case ${1:-build} in
build) wanted=("${build_packages[@]}") ;;
test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
windows)
    wanted=("${windows_packages[@]}")
    options=(--no-install-recommends)
    ;;
bench) wanted=("${build_packages[@]}" "${bench_packages[@]}") ;;
*)
    echo "deps.sh: no package group '$1' (build, test, windows, bench)" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null; then
    echo "deps.sh: this needs Debian (dpkg and apt-get)" >&2
    exit 1
fi
missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
