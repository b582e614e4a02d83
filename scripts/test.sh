#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DBUILD_TESTING=ON
export QT_QPA_PLATFORM=offscreen
# Chromium refuses to start as root without this; ordinary users keep the sandbox.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
# The tests talk to their own servers on loopback; a proxy of the shell's would stand between.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
