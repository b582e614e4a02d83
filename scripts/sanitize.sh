#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan (or the folder given as $1) and runs the whole test suite; any
# sanitizer report fails its test. Further arguments go to ctest.
#
# Leaks: LeakSanitizer stays on for every test. Qt WebEngine's in-process
# Chromium and the system libraries under it keep allocations for the life of
# the process; scripts/lsan.supp names only those libraries, never our code.
# Chromium's child processes are separate, uninstrumented executables.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-$root/build-asan}
[ $# -gt 0 ] && shift
start=$SECONDS

scripts/install-deps.sh

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
      -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$(nproc)"
built=$SECONDS

export QT_QPA_PLATFORM=offscreen
# Chromium refuses to start as root without this; ordinary users keep the sandbox.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
echo "sanitize.sh: build $((built - start)) s, tests $((SECONDS - built)) s"
exit $status
