#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: in the ordinary
# build, then in the sanitized one with the fuzzers (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
werror=OFF
[ "${CI:-}" = true ] && werror=ON
scripts/build.sh -DRELAY_TESTS=ON -DRELAY_WERROR=$werror
(cd build && ctest --output-on-failure -j2 --timeout 600)
# The same tests, and the fuzzers, under the sanitizers (SKIP_SANITIZE=1
# leaves this out).
[ "${SKIP_SANITIZE:-0}" = 1 ] || scripts/sanitize.sh -DRELAY_WERROR=$werror
