#!/usr/bin/env bash
# Installs what is missing, builds the program and the demo service only, and
# opens the window. The program starts the bundled demo service itself when it
# is built for the demo's addresses (the default). Extra arguments go to
# cmake's configure step, e.g. -DRADIO_BASE=https://... for another service.
# With no display, the window is served on a loopback VNC port instead.
# The build's output and the program's diagnostics (most of them its browser
# engine's) go to log files; the terminal gets only this script's own lines,
# and the end of a log when something fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

logs="${XDG_STATE_HOME:-$HOME/.local/state}/qingfeng-downloader"
(umask 077 && mkdir -p "$logs")
build_log="$logs/build.log"
run_log="$logs/run.log"

failed() { # what failed, its log
    echo "run.sh: $1; the end of $2:" >&2
    tail -n 25 "$2" >&2
    exit 1
}

configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# A first run needs neither tests nor benchmarks; scripts/test.sh switches tests on.
[ -f build/CMakeCache.txt ] || configure+=(-DBUILD_TESTING=OFF -DQINGFENG_BENCH=OFF)
echo "run.sh: building the program and the demo service (output in $build_log)"
cmake -S . -B build "${configure[@]}" "$@" >"$build_log" 2>&1 \
    || failed "cmake's configure step failed" "$build_log"
cmake --build build --target qingfeng-downloader qingfeng-demo-service -j"$(nproc)" \
    >>"$build_log" 2>&1 || failed "the build failed" "$build_log"

# Chromium will not start as root with its sandbox on; ordinary users keep it.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

if ./build/qingfeng-demo-service --check-settings 2>/dev/null; then
    echo "run.sh: sign in to the demo with any name and password (the form offers 小青 / demo);"
    echo "        it keeps you signed in for 30 days, across restarts."
fi

# Runs the program with its stderr in the log, passes on the signals that end
# it, and waits for it to end.
run_program() {
    "$@" 2>"$run_log" &
    local pid=$!
    trap 'kill -TERM "$pid" 2>/dev/null || true' TERM HUP
    trap 'kill -INT "$pid" 2>/dev/null || true' INT
    local rc
    while :; do
        rc=0
        wait "$pid" 2>/dev/null || rc=$? # (no shell notice of a crash; the log has it)
        # A signal caught above ends the wait early; the program may still be closing.
        kill -0 "$pid" 2>/dev/null || break
    done
    trap - TERM HUP INT
    [ "$rc" -eq 0 ] || failed "the program ended with status $rc" "$run_log"
    echo "run.sh: the program ended"
}

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: opening the window; the program's diagnostics go to $run_log"
    run_program ./build/qingfeng-downloader
    exit 0
fi

# No desktop session (a server, a container): Qt's own VNC platform plugin
# serves the window on loopback, where a viewer on this machine, or one
# through an ssh tunnel, can see and use it.
port=""
for p in $(seq 5900 5999); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "run.sh: no display, and no free VNC port on 127.0.0.1 (5900-5999)" >&2; exit 1; }
echo "No display found: the window is served over VNC on 127.0.0.1:$port (display :$((port - 5900)))."
echo "  Connect from this machine:  vncviewer 127.0.0.1::$port   (Debian: tigervnc-viewer)"
echo "  From another machine:       ssh -L $port:127.0.0.1:$port <this host>, then vncviewer 127.0.0.1::$port"
echo "  Stop it with Ctrl+C."
echo "run.sh: the program's diagnostics go to $run_log"
run_program env QT_QPA_PLATFORM="vnc:addr=127.0.0.1:port=$port:size=1024x768" ./build/qingfeng-downloader
