#!/usr/bin/env bash
# Builds the Debian package, checks what it holds, and runs the packaged program
# headless as an ordinary user against the demo service.
# BUILD_DIR=<folder> builds only the program and the demo service there, with cmake,
# instead of the whole tree with scripts/build.sh (./build).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

fail() {
    echo "package-test: FAILED: $*" >&2
    exit 1
}
step() { echo "package-test: $*"; }

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# --- what the test needs ------------------------------------------------------
tools=(dpkg-dev desktop-file-utils xdg-user-dirs)
missing=()
for p in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -x scripts/install-deps.sh ] && scripts/install-deps.sh

# --- build and package --------------------------------------------------------
if [ -n "${BUILD_DIR:-}" ]; then
    build=$(realpath -m "$BUILD_DIR")
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target qingfeng-downloader qingfeng-demo-service
elif [ -x scripts/build.sh ]; then
    build="$repo/build"
    scripts/build.sh
else
    build="$repo/build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)"
fi
[ -x "$build/qingfeng-downloader" ] || fail "the build did not make $build/qingfeng-downloader"
[ -x "$build/qingfeng-demo-service" ] || fail "the build did not make $build/qingfeng-demo-service"

step "cpack -G DEB in $build"
rm -f "$build"/qingfeng-downloader_*.deb
(cd "$build" && cpack -G DEB) >"$build/package-test-cpack.log" 2>&1 \
    || { cat "$build/package-test-cpack.log" >&2; fail "cpack -G DEB failed"; }
arch=$(dpkg --print-architecture)
debs=("$build"/qingfeng-downloader_*_"$arch".deb)
[ -f "${debs[0]}" ] || fail "cpack made no qingfeng-downloader_<version>_$arch.deb in $build"
[ ${#debs[@]} -eq 1 ] || fail "cpack made more than one package: ${debs[*]}"
deb=${debs[0]}
step "package $(basename "$deb")"

# --- temp folder, demo service and clean-up -----------------------------------
work=$(mktemp -d /tmp/qingfeng-package-test.XXXXXX)
chmod 755 "$work"
demo_pid=""
created_user=""
cleanup() {
    if [ -n "$demo_pid" ]; then
        kill "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    chmod -R u+w "$work" 2>/dev/null || true
    rm -rf "$work" || true
    if [ -n "$created_user" ]; then
        userdel "$created_user" 2>/dev/null || true
    fi
}
trap cleanup EXIT

# --- control fields -----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qingfeng-downloader ] || fail "Package is \"$(field Package)\""
[ "$(field Section)" = sound ] || fail "Section is \"$(field Section)\", not sound"
[ -n "$(field Maintainer)" ] || fail "the package names no maintainer"
[ -n "$(field Description)" ] || fail "the package has no description"
depends=$(field Depends)
for d in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 \
         libqt6webenginewidgets6 libqt6webenginecore6 fonts-noto-cjk; do
    grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done

# --- files --------------------------------------------------------------------
root="$work/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin/qingfeng-downloader"
desktop="$root/usr/share/applications/qingfeng-downloader.desktop"
png="$root/usr/share/icons/hicolor/64x64/apps/qingfeng-downloader.png"
svg="$root/usr/share/icons/hicolor/scalable/apps/qingfeng-downloader.svg"
[ -f "$bin" ] && [ -x "$bin" ] || fail "no executable usr/bin/qingfeng-downloader in the package"
[ -f "$desktop" ] || fail "no usr/share/applications/qingfeng-downloader.desktop in the package"
[ -f "$png" ] || fail "no 64x64 PNG icon in the package"
[ -f "$svg" ] || fail "no scalable SVG icon in the package"
for f in qingfeng-demo-service; do
    [ ! -e "$root/usr/bin/$f" ] || fail "the package holds usr/bin/$f"
done
if find "$root" -name 'tst_*' | grep -q .; then
    fail "the package holds test executables"
fi

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
caption="青枫音乐|青枫电台 下载工具"
entry() { sed -n "s/^$1=//p" "$desktop" | head -n1; }
[ "$(entry 'Name')" = "$caption" ] || fail "desktop Name is \"$(entry Name)\""
[ "$(entry 'Name\[zh_CN\]')" = "$caption" ] || fail "desktop Name[zh_CN] is \"$(entry 'Name\[zh_CN\]')\""
[ -n "$(entry GenericName)" ] || fail "desktop entry has no GenericName"
[ -n "$(entry Comment)" ] || fail "desktop entry has no Comment"
[ "$(entry Exec)" = qingfeng-downloader ] || fail "desktop Exec is \"$(entry Exec)\""
[ "$(entry Icon)" = qingfeng-downloader ] || fail "desktop Icon is \"$(entry Icon)\""
[ "$(entry Categories)" = "AudioVideo;Audio;Network;" ] || fail "desktop Categories is \"$(entry Categories)\""
[ "$(entry Terminal)" = false ] || fail "desktop Terminal is \"$(entry Terminal)\""

# PNG: signature, then the IHDR width and height as big-endian 32-bit numbers.
[ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "the 64x64 icon is not a PNG"
read -r -a wh <<<"$(od -An -tu1 -j16 -N8 "$png")"
width=$(( (wh[0] << 24) | (wh[1] << 16) | (wh[2] << 8) | wh[3] ))
height=$(( (wh[4] << 24) | (wh[5] << 16) | (wh[6] << 8) | wh[7] ))
[ "$width" -eq 64 ] && [ "$height" -eq 64 ] || fail "the PNG icon is ${width}x${height}, not 64x64"
grep -q '<svg' "$svg" || fail "the scalable icon is not an SVG"
step "files, desktop entry and icons are fine"

# --- run the packaged program as an ordinary user -----------------------------
# As installed, the executable's folder belongs to root; the user cannot write there.
chmod 555 "$root/usr/bin"
home="$work/home"
runtime="$work/runtime"
mkdir -p "$home" "$runtime"
if [ "$(id -u)" -eq 0 ]; then
    user=qfpkgtest
    if ! id "$user" >/dev/null 2>&1; then
        useradd -M -d "$home" -s /bin/sh "$user" || fail "useradd $user failed"
        created_user=$user
    fi
    chown "$user:" "$home" "$runtime"
    as_user=(runuser -u "$user" --)
else
    user=$(id -un)
    as_user=()
fi
chmod 700 "$runtime"
user_env=(env -i "HOME=$home" "USER=$user" "LOGNAME=$user" "PATH=/usr/local/bin:/usr/bin:/bin"
          "LANG=C.UTF-8" "XDG_RUNTIME_DIR=$runtime" "QT_QPA_PLATFORM=offscreen")

# A desktop login makes the user's standard folders; do the same for the fresh home.
"${as_user[@]}" "${user_env[@]}" xdg-user-dirs-update || fail "xdg-user-dirs-update failed for $user"
music="$home/Music"
dirs_file="$home/.config/user-dirs.dirs"
if [ -f "$dirs_file" ]; then
    line=$(grep -E '^XDG_MUSIC_DIR=' "$dirs_file" | tail -n1 || true)
    if [ -n "$line" ]; then
        value=${line#XDG_MUSIC_DIR=}
        value=${value#\"}
        value=${value%\"}
        music=${value/#\$HOME/$home}
    fi
fi
step "music folder of $user: $music"

"$build/qingfeng-demo-service" --check-settings >/dev/null 2>&1 \
    || fail "this build's service addresses are not the demo service's (qingfeng-demo-service --check-settings)"
if (exec 3<>/dev/tcp/127.0.0.2/8421) 2>/dev/null; then
    fail "127.0.0.2:8421 is already in use (another demo service?); stop it first"
fi
"$build/qingfeng-demo-service" >"$work/demo.log" 2>&1 &
demo_pid=$!
up=""
for _ in $(seq 1 50); do
    if (exec 3<>/dev/tcp/127.0.0.2/8421) 2>/dev/null; then up=1; break; fi
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.2
done
if [ -z "$up" ] || ! kill -0 "$demo_pid" 2>/dev/null; then
    cat "$work/demo.log" >&2
    demo_pid=""
    fail "the demo service from $build did not come up on 127.0.0.2:8421"
fi

step "running the packaged program as $user for 10 s"
set +e
"${as_user[@]}" "${user_env[@]}" timeout -k 5 10 "$bin" >"$work/program.log" 2>&1
rc=$?
set -e
if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ]; then
    tail -n 40 "$work/program.log" >&2
    fail "the packaged program ended with exit code $rc"
fi

liked="$music/青枫FM.加心"
if [ ! -d "$liked" ]; then
    tail -n 40 "$work/program.log" >&2
    fail "no folder \"青枫FM.加心\" in the music folder $music of $user"
fi
step "the liked folder appeared in $music"
echo "package-test: PASSED"
