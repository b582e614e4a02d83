#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled demo service (unless the
# build names other service addresses) and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh "$@"

demo_pid=""
if ./build/qingfeng-demo-service --check-settings >/dev/null 2>&1; then
    ./build/qingfeng-demo-service &
    demo_pid=$!
    trap 'kill "$demo_pid" 2>/dev/null || true' EXIT
    sleep 0.5
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # No desktop session (a server, a container): show the window on a virtual screen.
    xvfb-run -a -s "-screen 0 1280x900x24" ./build/qingfeng-downloader
else
    ./build/qingfeng-downloader
fi
