#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan) into build-fuzz and runs
# each for the given seconds (default 60) on a scratch copy of its seed corpus,
# so the committed corpus never grows. Exits non-zero when a harness finds
# something; the crashing input is kept under build-fuzz/findings/<harness>/.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
harnesses=(fuzz_playlist fuzz_filename fuzz_harvest)

# clang-14 and its sanitizer runtimes, when either is missing.
extras=()
if ! command -v clang++-14 >/dev/null 2>&1 \
        || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    extras=(clang-14 libclang-rt-14-dev)
fi
scripts/install-deps.sh "${extras[@]}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
      -DQINGFENG_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target "${harnesses[@]}" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

rm -rf "$build/fuzz-work" "$build/findings"
pids=()
for h in "${harnesses[@]}"; do
    mkdir -p "$build/fuzz-work/$h" "$build/findings/$h"
    cp "$root/fuzz/corpus/$h/"* "$build/fuzz-work/$h/"
    dict=()
    [ -f "$root/fuzz/$h.dict" ] && dict=(-dict="$root/fuzz/$h.dict")
    # The harnesses run side by side, one core each.
    (cd "$build/findings/$h" &&
        "$build/fuzz/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/findings/$h/" \
            "${dict[@]}" "$build/fuzz-work/$h" >"$build/findings/$h.log" 2>&1) &
    pids+=($!)
done

failed=0
for i in "${!harnesses[@]}"; do
    h=${harnesses[$i]}
    if wait "${pids[$i]}"; then
        echo "$h: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/findings/$h.log" | grep -o '[0-9]*$') runs, nothing found"
    else
        failed=1
        echo "$h: FOUND A PROBLEM (log: $build/findings/$h.log)"
        grep -E 'ERROR|SUMMARY|property violated|runtime error|Test unit written' "$build/findings/$h.log" | head -20 || true
    fi
done
exit $failed
