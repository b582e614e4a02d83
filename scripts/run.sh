#!/usr/bin/env bash
# Installs what is missing, builds the program and the demo service only, and
# opens the window. The program starts the bundled demo service itself when it
# is built for the demo's addresses (the default). Extra arguments go to
# cmake's configure step, e.g. -DRADIO_BASE=https://... for another service.
# With no display, the window is served by a VNC server on loopback instead.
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

# No desktop session (a server, a container): TigerVNC's Xvnc, listening on
# loopback only, gives the window a display that a viewer on this machine, or
# one through an ssh tunnel, can see and use. Qt's own vnc platform plugin is
# not used: it listens on every interface, whatever its options say.
scripts/install-deps.sh tigervnc-standalone-server
display=""
for n in $(seq 1 99); do
    p=$((5900 + n))
    { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then display=$n; port=$p; break; fi
done
[ -n "$display" ] || { echo "run.sh: no display, and no free display for a VNC server (:1-:99)" >&2; exit 1; }
vnc_log="$logs/vnc.log"
Xvnc ":$display" -localhost -rfbport "$port" -SecurityTypes None -geometry 1024x768 -depth 24 \
    >"$vnc_log" 2>&1 &
vnc_pid=$!
trap 'kill "$vnc_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    [ -S "/tmp/.X11-unix/X$display" ] && break
    kill -0 "$vnc_pid" 2>/dev/null || failed "the VNC server did not start" "$vnc_log"
    sleep 0.1
done
echo "No display found: the window is served over VNC on 127.0.0.1:$port only (display :$display)."
echo "  Connect from this machine:  vncviewer 127.0.0.1::$port   (Debian: tigervnc-viewer)"
echo "  From another machine:       ssh -L $port:127.0.0.1:$port <this host>, then vncviewer 127.0.0.1::$port"
echo "  Stop it with Ctrl+C."
echo "run.sh: the program's diagnostics go to $run_log"
run_program env DISPLAY=":$display" ./build/qingfeng-downloader
