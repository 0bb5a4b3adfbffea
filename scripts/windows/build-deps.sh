#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links, static and for
# x86_64 mingw-w64, from Debian 12's source packages (Debian ships no Windows
# builds of them): OpenSSL 3.0, nghttp2 (library only) and libcurl (OpenSSL +
# nghttp2). Installs them into PREFIX, with include/boost linking to the
# build machine's Boost headers, so the cross build sees no other Linux
# headers. About 11 minutes on two quiet cores.
#
# Usage: scripts/windows/build-deps.sh PREFIX
#        scripts/windows/build-deps.sh --key
# Sources are unpacked and built in PREFIX-src (removed when done); JOBS sets
# the build's parallel jobs (2). At the end it says which versions it built,
# and PREFIX/VERSIONS.txt keeps that. --key prints, without building, what a
# build depends on: the source versions on offer, the cross compiler's
# packages and this recipe (scripts/windows/cached-deps.sh keys its cache by
# it).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 PREFIX | --key" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
toolchain=$here/toolchain-mingw.cmake
host=x86_64-w64-mingw32
packages=(openssl nghttp2 curl)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

log() { echo "build-deps: $*" >&2; }

for tool in $host-gcc $host-g++-posix $host-windres cmake make perl dpkg-source; do
    if ! command -v "$tool" >/dev/null; then
        log "$tool is missing (packages: g++-mingw-w64-x86-64-posix cmake make perl dpkg-dev)"
        exit 1
    fi
done
if [ ! -f /usr/include/boost/version.hpp ]; then
    log "the Boost headers are missing (package libboost1.81-dev)"
    exit 1
fi

# apt-get source needs deb-src entries, which a default Debian 12 install
# lacks; add them for the release's own archives.
have_sources() {
    apt-cache showsrc openssl 2>/dev/null | grep -c '^Package: openssl$' >/dev/null
}
if ! have_sources; then
    log "adding deb-src entries for bookworm"
    $sudo tee /etc/apt/sources.list.d/bookworm-src.sources >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    $sudo apt-get update -qq
    have_sources || { log "still no source packages after apt-get update"; exit 1; }
fi

# The versions the package lists offer, newest first.
versions_of() {
    apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -rVu
}

if [ "$1" = --key ]; then
    for name in "${packages[@]}"; do
        echo "$name" $(versions_of "$name")
    done
    dpkg-query -W g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    (cd "$here" && sha256sum build-deps.sh toolchain-mingw.cmake)
    exit 0
fi

mkdir -p "$1"
prefix=$(cd "$1" && pwd)
work=$prefix-src
jobs=${JOBS:-2}

# Fresh sources every time: a half-finished earlier run leaves nothing behind.
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The newest version first; should its files be missing from the mirror,
# the next one the package lists offer. A version passed over is kept in
# `skipped`, to be told at the end and kept with the build: such a build may
# lack security fixes.
skipped=()
fetch_source() {
    local name=$1 version
    for version in $(versions_of "$name"); do
        if apt-get source --download-only -qq "$name=$version" >download.log 2>&1; then
            return 0
        fi
        rm -f "${name}"_*
        log "could not download $name $version ($(grep -m1 '^E: ' download.log | cut -c4- || true));" \
            "trying an older version"
        skipped+=("$name $version")
    done
    cat download.log >&2
    log "no source package of $name could be downloaded"
    return 1
}
for name in "${packages[@]}"; do
    fetch_source "$name"
done
log "sources: $(echo *.dsc)"
# Unpacked with Debian's patches applied: they carry the security fixes
# made since the upstream release.
for dsc in openssl_*.dsc nghttp2_*.dsc curl_*.dsc; do
    name=${dsc%%_*}
    dpkg-source -x "$dsc" "$name" >/dev/null
done
# Debian's curl series ends with the patches for its GnuTLS and NSS flavours
# of the library; its own build takes them off again for the OpenSSL one.
for patch in 99_nss 90_gnutls; do
    if [ -f "curl/debian/patches/$patch.patch" ]; then
        patch -d curl -R -p1 -s <"curl/debian/patches/$patch.patch"
    fi
done

mkdir -p "$prefix/include" "$prefix/lib"
ln -sfn /usr/include/boost "$prefix/include/boost"

timed() {
    local start=$SECONDS
    "$@"
    log "$1 done in $((SECONDS - start)) s"
}

build_openssl() {
    cd "$work/openssl"
    # No openssl.cnf is read unasked and no module or engine is ever loaded
    # from a file. The directories compiled in (where openssl.cnf, the default
    # certificates, engines and modules would be) name a place only
    # administrators can write; left alone they would be this machine's
    # install paths, which on Windows any user could create. Configure takes
    # "C:/..." for a relative path, so make gets them instead.
    local windows_dir="C:/Program Files/Common Files/SSL"
    local dirs=(OPENSSLDIR="$windows_dir" ENGINESDIR="$windows_dir/engines-3"
                MODULESDIR="$windows_dir/ossl-modules")
    ./Configure mingw64 --cross-compile-prefix=$host- \
        no-shared no-tests no-autoload-config no-dso \
        --prefix="$prefix" --libdir=lib >/dev/null
    make -j"$jobs" "${dirs[@]}" build_libs >/dev/null
    make "${dirs[@]}" install_dev >/dev/null
}

build_nghttp2() {
    cd "$work/nghttp2"
    # mingw-w64 has both clock_gettime and GetTickCount64, a pair this
    # nghttp2 cannot compile (it then calls a function it never defined, and
    # every program using a session fails to link). Windows' own monotonic
    # clock it is.
    cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRELAY_DEPS_PREFIX="$prefix" \
        -DHAVE_CLOCK_GETTIME='' -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
        -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_THREADS=OFF \
        -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF >/dev/null
    cmake --build build -j"$jobs" >/dev/null
    cmake --install build >/dev/null
}

build_curl() {
    mkdir -p "$work/curl/build-mingw"
    cd "$work/curl/build-mingw"
    # The static libcrypto needs crypt32, which OpenSSL's pkg-config file
    # leaves out; without it configure does not find OpenSSL at all. No CA
    # bundle or path: configure would take the build machine's; the program
    # uses the Windows root store.
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" CPPFLAGS=-DNGHTTP2_STATICLIB LIBS=-lcrypt32 \
    CC=$host-gcc-posix ../configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
        --with-openssl="$prefix" --with-nghttp2="$prefix" \
        --without-ca-bundle --without-ca-path --disable-openssl-auto-load-config \
        --without-zlib --without-brotli --without-zstd --without-libidn2 \
        --without-librtmp --without-libssh2 \
        --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
        --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
        --disable-mqtt --disable-smb --disable-ftp --disable-manual --enable-ipv6 >/dev/null
    # configure quietly drops a library it cannot link against.
    for feature in USE_OPENSSL USE_NGHTTP2; do
        if ! grep -q "^#define $feature 1" lib/curl_config.h; then
            log "curl's configure did not take up ${feature#USE_}; see $PWD/config.log"
            exit 1
        fi
    done
    make -j"$jobs" -C lib >/dev/null
    make -C lib install >/dev/null
    make -C include install >/dev/null
}

# What was built: each library's own version (from its installed headers)
# and the Debian source it came from.
header_version() {
    sed -n "s/^# *define $2 \"\(.*\)\"/\1/p" "$prefix/include/$1"
}
describe_build() {
    local source
    echo "OpenSSL $(header_version openssl/opensslv.h OPENSSL_FULL_VERSION_STR)" \
         "(Debian source $(basename "$work"/openssl_*.dsc .dsc | tr _ ' '))"
    echo "nghttp2 $(header_version nghttp2/nghttp2ver.h NGHTTP2_VERSION)" \
         "(Debian source $(basename "$work"/nghttp2_*.dsc .dsc | tr _ ' '))"
    echo "libcurl $(header_version curl/curlver.h LIBCURL_VERSION)" \
         "(Debian source $(basename "$work"/curl_*.dsc .dsc | tr _ ' '))"
    echo "Compiler: $($host-g++-posix --version | head -n1)"
    for source in "${skipped[@]}"; do
        echo "NOT BUILT: $source, a newer version listed in the package lists, could not be downloaded;" \
             "the older one above may lack its fixes."
    done
}

timed build_openssl
timed build_nghttp2
timed build_curl

describe_build >"$prefix/VERSIONS.txt"
# The build trees are large and no longer needed; the stamp tells
# scripts/windows/cached-deps.sh that the prefix is whole.
rm -rf "$work"
touch "$prefix/.complete"
log "installed into $prefix:"
sed 's/^/build-deps:   /' "$prefix/VERSIONS.txt" >&2
