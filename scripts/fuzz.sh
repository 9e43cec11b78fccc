#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ with clang and runs each one for a while:
# fuzz.sh [seconds-per-target] (default 20). Each target works on its own copy of the seed
# corpus in build-fuzz/fuzz-run/<target>/corpus, kept from run to run; the committed seeds in
# fuzz/corpus/ are only read. Fails when any target finds a crash, leak or time-out, and names
# the input libFuzzer kept for it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
directory=build-fuzz
targets=()
for source in fuzz/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
done

# CXX, not CMAKE_CXX_COMPILER: a folder configured with another clang keeps it instead of
# losing its cache, and with it the options below.
CXX=clang++ cmake -S . -B "$directory" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DONDRIK_WERROR=ON -DONDRIK_BUILD_FUZZERS=ON -DONDRIK_BUILD_TESTS=OFF \
    -DONDRIK_BUILD_BENCHMARKS=OFF </dev/null >&2
cmake --build "$directory" -j"$(nproc)" --target fuzzers </dev/null >&2

failed=()
for target in "${targets[@]}"; do
    work=$directory/fuzz-run/$target
    mkdir -p "$work/corpus" "$work/findings"
    if [ -d "fuzz/corpus/$target" ]; then
        cp fuzz/corpus/"$target"/* "$work/corpus/"
    fi
    log=$work/last-run.log
    echo "fuzz-$target: $seconds s" >&2
    if UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$directory/bin/fuzz-$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/findings/" "$work/corpus" </dev/null >"$log" 2>&1; then
        grep -E "^#[0-9]+" "$log" | tail -n 1 | sed "s/^/    /" >&2
        grep -E "stat::(average_exec_per_sec|peak_rss_mb)" "$log" | sed "s/^/    /" >&2
    else
        tail -n 40 "$log" >&2
        reproducer=$(grep -o "Test unit written to .*" "$log" | tail -n 1 | cut -d' ' -f5-)
        echo "fuzz-$target FAILED; reproducer: ${reproducer:-none written}; log: $log" >&2
        echo "    run it again: $directory/bin/fuzz-$target ${reproducer:-}" >&2
        failed+=("$target")
    fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
    echo "Fuzzing found faults in: ${failed[*]}" >&2
    exit 1
fi
