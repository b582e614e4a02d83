#!/usr/bin/env bash
# Builds the program with the bench's service addresses and runs the benchmarks
# against curl and a bare browser: a real X window (Xvfb) driven with xdotool,
# nginx on loopback serving the service (for the round-trip figures behind a
# proxy that delays every chunk). Prints the table and writes
# bench/results.json. Extra arguments go to the runner (e.g. --runs 7,
# --only album,liked, --only rtt, --liked-sizes 300,3000). Exits non-zero only
# when a benchmark could not run, never for a missed target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
started=$(date +%s)

# What the program needs to build (curl, the reference, among it) and what the
# bench adds: xdotool, Xvfb and an nginx (nginx-light only when there is none).
need=()
command -v xdotool >/dev/null || need+=(xdotool)
command -v Xvfb >/dev/null || need+=(xvfb)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
"$root/scripts/install-deps.sh" "${need[@]}"
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }
export PATH="$PATH:/usr/sbin"

# The service as the bench serves it; ports of its own, away from the demo's.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQINGFENG_BENCH=ON \
    -DRADIO_BASE=http://127.0.0.21:18493 -DCATALOGUE_BASE=http://127.0.0.22:18493 \
    -DACCOUNTS_HOST=127.0.0.24:18493 -DSTART_PAGE_URL=http://127.0.0.23:18493/ >/dev/null
cmake --build "$build" --target qingfeng-bench qingfeng-downloader -j"${BENCH_JOBS:-8}"

# The browser engine refuses to run as root inside its sandbox.
if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi

# The results go to bench/results.json unless the caller names a file (--out FILE).
out=(--out "$root/bench/results.json")
for arg in "$@"; do
    [ "$arg" = --out ] && out=()
done
status=0
"$build/bench/qingfeng-bench-runner" --bin-dir "$build/bench" --app "$build/qingfeng-downloader" \
    "${out[@]}" "$@" || status=$?
echo "bench/run.sh took $(( $(date +%s) - started )) s"
exit $status
