#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
werror=OFF
[ "${CI:-}" = true ] && werror=ON
scripts/build.sh -DRELAY_TESTS=ON -DRELAY_WERROR=$werror
cd build
ctest --output-on-failure -j2 --timeout 600
