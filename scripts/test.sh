#!/usr/bin/env bash
# Installs what is missing, checks formatting and static analysis, then builds
# and runs the whole test suite twice: a normal build and one under
# AddressSanitizer and UndefinedBehaviorSanitizer; then a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh

sources=$(git ls-files '*.cpp' '*.h')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $sources
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ --inline-suppr \
    --enable=warning,performance,portability -I src -I . src tools client fuzz

bash scripts/build.sh build
if ! run-clang-tidy -quiet -p build -j"$(nproc)" "$PWD/(src|tools|client)/" >build/clang-tidy.log 2>&1; then
    grep -E "(error|warning):" build/clang-tidy.log >&2 || cat build/clang-tidy.log >&2
    exit 1
fi
(cd build && ctest --output-on-failure -j"$(nproc)")

bash scripts/build.sh build-sanitize -DONDRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/../tests/lsan-suppressions.txt" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$(nproc)")

bash scripts/fuzz.sh
