#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan (or the folder given as $1) and runs the whole test suite; any
# sanitizer report fails its test. Further arguments go to ctest.
#
# Tests whose executable loads Qt WebEngine run with two exceptions, both for
# Chromium inside libQt6WebEngineCore, which is not ours and not instrumented:
# - new_delete_type_mismatch=0: Chromium frees some of its objects through a
#   base of another size (seen in WebContentsAdapter's destructor); ASan cannot
#   scope this check to one library, so it is off for those processes only.
# - scripts/lsan.supp: leaks allocated by Chromium, fontconfig and udev, which
#   keep per-process state until exit. Leak detection itself stays on.
# Every other test runs with no exception and no suppression. Chromium's child
# processes are separate, uninstrumented executables.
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
asan=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cd "$build"
web=()
while read -r name; do
    exe=$(find "$build" -type f -name "$name" -perm -u+x -print -quit)
    if [ -n "$exe" ] && readelf -d "$exe" | grep -q 'libQt6WebEngineCore'; then
        web+=("$name")
    fi
done < <(ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
webRegex="^($(IFS='|'; echo "${web[*]:-}"))\$"

status=0
echo "== tests without Qt WebEngine"
ASAN_OPTIONS=$asan ctest --output-on-failure -j"$(nproc)" -E "$webRegex" "$@" || status=1
if [ ${#web[@]} -gt 0 ]; then
    echo "== tests with Qt WebEngine: ${web[*]}"
    ASAN_OPTIONS=$asan:new_delete_type_mismatch=0 \
    LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
        ctest --output-on-failure -j"$(nproc)" -R "$webRegex" "$@" || status=1
fi
echo "sanitize.sh: build $((built - start)) s, tests $((SECONDS - built)) s"
exit $status
