#!/usr/bin/env bash
# Installs what is missing, builds the program and the demo service only, and
# opens the window. The program starts the bundled demo service itself when it
# is built for the demo's addresses (the default). Extra arguments go to
# cmake's configure step, e.g. -DRADIO_BASE=https://... for another service.
# With no display, the window is served on a loopback VNC port instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# A first run needs neither tests nor benchmarks; scripts/test.sh switches tests on.
[ -f build/CMakeCache.txt ] || configure+=(-DBUILD_TESTING=OFF -DQINGFENG_BENCH=OFF)
cmake -S . -B build "${configure[@]}" "$@" >/dev/null
cmake --build build --target qingfeng-downloader qingfeng-demo-service -j"$(nproc)"

# Chromium will not start as root with its sandbox on; ordinary users keep it.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec ./build/qingfeng-downloader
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
QT_QPA_PLATFORM="vnc:addr=127.0.0.1:port=$port:size=1024x768" exec ./build/qingfeng-downloader
