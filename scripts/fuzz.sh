#!/usr/bin/env bash
# Runs every fuzzer of a RELAY_FUZZ build for a bounded time, each from a
# copy of its seed corpus (the checked-in corpus is never changed), two at a
# time on two cores. Fails on any crash, leak or timeout report; the inputs
# that caused them are kept in BUILD_DIR/fuzz-findings/.
#
#   scripts/fuzz.sh [BUILD_DIR] [NAME...]   default build-san, every fuzzer
#   RELAY_FUZZ_SECONDS=N                    seconds per fuzzer (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-san}
shift || true
seconds=${RELAY_FUZZ_SECONDS:-60}
if [ $# -gt 0 ]; then
    names=("$@")
else
    names=()
    for corpus in tests/fuzz/corpus/*/; do names+=("$(basename "$corpus")"); done
fi

symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
    export ASAN_OPTIONS="external_symbolizer_path=$symbolizer${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="external_symbolizer_path=$symbolizer:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Heads are read up to the server's limit (1 MiB + 4 KiB, and the input's
# first byte), so their fuzzers try inputs that long: libFuzzer's default of
# 4 KiB never shows work that grows faster than the input. Their slowest
# honest input (a 1 MiB head of tiny fields) takes under 4 s here, 8 s when
# the answer fuzzer also reads it a byte at a time; an input that takes 20 s
# is a fault. The others take small inputs.
options() {  # name
    case $1 in
    request_head_fuzzer | http1_answer_fuzzer | h2_answer_fuzzer) echo "-max_len=1052673 -timeout=20" ;;
    *) echo "-timeout=10" ;;
    esac
}

run() {
    local name=$1 dir=$work/$1
    mkdir -p "$dir"
    cp -r "tests/fuzz/corpus/$name" "$dir/corpus"
    local status=0
    "$build/fuzz/$name" "$dir/corpus" -max_total_time="$seconds" $(options "$name") -print_final_stats=1 \
        -artifact_prefix="$dir/" >"$dir/log" 2>&1 || status=$?
    echo "$status" >"$dir/status"
}

for name in "${names[@]}"; do
    if [ ! -x "$build/fuzz/$name" ]; then
        echo "fuzz: $build/fuzz/$name is missing (configure with -DRELAY_FUZZ=ON)" >&2
        exit 1
    fi
done
echo "fuzz: ${#names[@]} fuzzers, $seconds s each"
for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    run "$name" &
done
wait

statistic() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }
failed=0
for name in "${names[@]}"; do
    dir=$work/$name
    status=$(cat "$dir/status")
    executions=$(statistic "$dir/log" number_of_executed_units)
    summary="$name: ${executions:-?} executions, $(statistic "$dir/log" average_exec_per_sec)/s, $(statistic "$dir/log" new_units_added) new inputs"
    findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
                    -o -name 'oom-*' \) | sort)
    if [ "$status" -eq 0 ] && [ -z "$findings" ]; then
        echo "fuzz: $summary: ok"
        continue
    fi
    failed=1
    echo "fuzz: $summary: FAILED (exit status $status)"
    tail -n 80 "$dir/log"
    if [ -n "$findings" ]; then
        mkdir -p "$build/fuzz-findings/$name"
        cp $findings "$build/fuzz-findings/$name/"
        echo "fuzz: the input is kept in $build/fuzz-findings/$name/; run it again with"
        echo "      $build/fuzz/$name $build/fuzz-findings/$name/<file>"
    fi
done
exit "$failed"
