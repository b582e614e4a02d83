#!/usr/bin/env bash
# Builds and runs the benchmarks against curl and a bare browser, prints the
# table and writes bench/results.json. Extra arguments go to the runner
# (e.g. --runs 7, --only album,memory). Exits non-zero only when a benchmark
# could not run, never for a missed target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
started=$(date +%s)

# curl is the reference; the rest is what the program needs to build.
"$root/scripts/install-deps.sh"
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQINGFENG_BENCH=ON >/dev/null
cmake --build "$build" --target qingfeng-bench -j"$(nproc)"

status=0
"$build/bench/qingfeng-bench-runner" --bin-dir "$build/bench" --out "$root/bench/results.json" "$@" || status=$?
echo "bench/run.sh took $(( $(date +%s) - started )) s"
exit $status
