#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan (or the folder given as $1) and runs the whole test suite; any
# sanitizer report fails its test. Further arguments go to ctest.
#
# Processes of a program that loads Qt WebEngine (found by its ELF imports:
# some tests, helpers that tests start, the program itself) get two exceptions,
# both for Chromium inside libQt6WebEngineCore, which is not ours:
# - new_delete_type_mismatch=0: Chromium frees some of its objects through a
#   base of another size (seen in WebContentsAdapter's destructor); ASan cannot
#   scope this check to one library, so it is off for those processes only.
# - scripts/lsan.supp: leaks allocated inside Chromium, fontconfig and udev,
#   which keep per-process state until exit. Leak detection itself stays on.
# The options are picked per executable name through include_if_exists=...%b,
# so every other process runs with every check. Chromium's own child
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

options=$build/sanitizer-options
rm -rf "$options"
mkdir -p "$options"
web=()
while IFS= read -r exe; do
    if readelf -d "$exe" 2>/dev/null | grep -q 'libQt6WebEngineCore'; then
        name=$(basename "$exe")
        echo "new_delete_type_mismatch=0" >"$options/$name.asan"
        echo "suppressions=$root/scripts/lsan.supp:print_suppressions=0" >"$options/$name.lsan"
        web+=("$name")
    fi
done < <(find "$build" -type f -perm -u+x -not -path '*/CMakeFiles/*')
echo "Programs that load Qt WebEngine: ${web[*]:-none}"

export QT_QPA_PLATFORM=offscreen
# Chromium refuses to start as root without this; ordinary users keep the sandbox.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:include_if_exists=$options/%b.asan"
export LSAN_OPTIONS="include_if_exists=$options/%b.lsan"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
# The tests talk to their own servers on loopback; a proxy of the shell's would stand between.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
echo "sanitize.sh: build $((built - start)) s, tests $((SECONDS - built)) s"
exit $status
