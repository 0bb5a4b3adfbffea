#!/usr/bin/env bash
# The checking run: builds the tests, the program and the fuzzers once with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer into build-san/,
# runs every test there (a sanitizer report in a test or in the program a
# test starts fails it), then runs each fuzzer for a bounded time
# (scripts/fuzz.sh; RELAY_FUZZ_SECONDS, default 60, 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-san
if [ ! -f $build/CMakeCache.txt ] || [ $# -gt 0 ]; then
    # -O1 keeps the sanitized tests quick; assertions stay on.
    cmake -S . -B $build -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
        -DCMAKE_CXX_COMPILER=clang++-14 -DRELAY_FUZZ=ON -DRELAY_TESTS=ON "$@" >/dev/null
fi
cmake --build $build -j"$(nproc)"
echo "sanitize: built in $SECONDS s"

status=0
(cd $build && ctest --output-on-failure -j2 --timeout 600) || status=$?
# Every test's whole output, passing ones included: a report from a program
# whose standard error went to the test's own output is caught here.
if grep -n -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer' \
        $build/Testing/Temporary/LastTest.log; then
    echo "sanitizer reports in the tests' output: see $build/Testing/Temporary/LastTest.log" >&2
    status=1
fi
echo "sanitize: built and tested in $SECONDS s"
[ "$status" -eq 0 ] || exit "$status"

if [ "${RELAY_FUZZ_SECONDS:-60}" != 0 ]; then
    scripts/fuzz.sh $build
fi
