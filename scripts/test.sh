#!/usr/bin/env bash
# Installs what is missing, checks formatting and static analysis, then builds
# and runs the whole test suite twice: a normal build and one under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests whose code starts threads under
# ThreadSanitizer, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh

# gpg puts the agent sockets of a default home into /run/user/<uid>/gnupg when /run/user/<uid>
# exists: in a desktop session, that is the user's own agent. There the tests run in a private
# mount namespace with an empty /run/user, so their throw-away homes keep their sockets to
# themselves; making it takes root, so a user's run asks sudo for it and then drops back to the
# user.  run_tests DIR [VARIABLE=VALUE...] [PROGRAM [ARGUMENT...]] [-- CTEST_OPTION...]: what
# comes before -- is handed to env, so a program named there runs ctest.
run_tests() {
    local directory=$1
    shift
    local before=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        before+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    local command=(env "${before[@]}" ctest --output-on-failure -j"$(nproc)" "$@")
    if [ ! -d "/run/user/$(id -u)" ] && [ ! -d /run/gnupg ]; then
        (cd "$directory" && "${command[@]}")
        return
    fi
    local hide='for folder in /run/user /run/gnupg; do
            [ ! -d "$folder" ] || mount -t tmpfs -o mode=0755 tmpfs "$folder"; done
        cd "$0" && exec "$@"'
    # The session's runtime folder is hidden too; Qt gets a private one instead.
    local runtime status=0
    runtime=$(mktemp -d)
    command=(env XDG_RUNTIME_DIR="$runtime" "${command[@]}")
    if [ "$(id -u)" -eq 0 ]; then
        unshare --mount --propagation private -- sh -c "$hide" "$directory" "${command[@]}" ||
            status=$?
    else
        sudo unshare --mount --propagation private -- sh -c "$hide" "$directory" \
            setpriv --reuid="$(id -u)" --regid="$(id -g)" --init-groups --inh-caps=-all \
            env HOME="$HOME" PATH="$PATH" USER="$USER" "${command[@]}" || status=$?
    fi
    rm -rf "$runtime"
    return $status
}

# Found on disk, not asked of git: the test command also runs on a copy without one.
sources=$(find src tests tools client fuzz bench include examples -name '*.cpp' -o -name '*.h')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $sources
# Newer cppchecks report, and count as errors, that they limited their branch analysis; they
# also ask constructors of aggregates, which this code always initializes with braces.
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ --inline-suppr \
    --suppress=normalCheckLevelMaxBranches --suppress=uninitMemberVarNoCtor \
    --enable=warning,performance,portability -I src -I . src tools client fuzz

bash scripts/build.sh build
if ! run-clang-tidy -quiet -p build -j"$(nproc)" "$PWD/(src|tools|client)/" >build/clang-tidy.log 2>&1; then
    grep -E "(error|warning):" build/clang-tidy.log >&2 || cat build/clang-tidy.log >&2
    exit 1
fi
run_tests build

bash scripts/build.sh build-sanitize -DONDRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# The leak checker of GCC 12's runtime takes some dynamic TLS blocks for an old C library's
# layout, reads a range that is not there and dies at exit (google/sanitizers#1322), depending
# only on where the blocks happen to lie; it checks the heap and static TLS without tracking them.
run_tests build-sanitize ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan-suppressions.txt" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

bash scripts/build.sh build-thread-sanitize -DONDRIK_THREAD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# Reports go to files: one from a connector a test runs in the background, whose output no one
# reads, fails the run too.
reports=$PWD/build-thread-sanitize/thread-sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# GCC 12's runtime knows the address layouts of at most 28 bits of mmap randomness and stops at
# "unexpected memory mapping" on kernels that use more (vm.mmap_rnd_bits, 32 on some newer ones,
# which only root may read); so randomisation is off for the run wherever that is allowed (a
# container may forbid it). Nothing tested depends on it.
no_randomisation=(setarch "$(uname -m)" --addr-no-randomize)
"${no_randomisation[@]}" true 2>/dev/null || no_randomisation=()
status=0
run_tests build-thread-sanitize \
    TSAN_OPTIONS="log_path=$reports/report:second_deadlock_stack=1" \
    "${no_randomisation[@]}" -- --label-regex threads || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/* >&2
    status=1
fi
[ "$status" -eq 0 ] || exit "$status"

bash scripts/fuzz.sh

# As people use it: the package in a booted system with a desktop login and real Flatpak apps
# (skipped, saying why, where no container can boot).
bash scripts/desktop-lab.sh
