#!/usr/bin/env bash
# Builds the Debian package and checks it as a user would meet it: lintian, the
# AppStream metainfo and the desktop entry; installed with apt, an ordinary user
# starts it from its desktop entry under Xvfb with nothing else started by hand,
# clicks "开始下载" and gets the default album in ~/Music; a root run creates
# nothing under /usr; apt purge leaves nothing of the package behind.
# Installs and purges the package on this machine, so it runs as root or with sudo.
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

# --- what the test needs, with what the build needs ---------------------------
scripts/install-deps.sh dpkg-dev desktop-file-utils xdg-user-dirs lintian appstream xvfb xauth \
    xdotool procps

# --- build and package --------------------------------------------------------
if [ -n "${BUILD_DIR:-}" ]; then
    build=$(realpath -m "$BUILD_DIR")
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
          -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$build" -j"$(nproc)" --target qingfeng-downloader qingfeng-demo-service
else
    build="$repo/build"
    scripts/build.sh -DCMAKE_INSTALL_PREFIX=/usr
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
created_user=""
installed=""
cleanup() {
    if [ -n "$installed" ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 purge -y -qq \
            qingfeng-downloader >/dev/null 2>&1 || true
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
         libqt6webenginewidgets6 libqt6webenginecore6 fonts-noto-cjk xdg-utils; do
    grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done

# --- files --------------------------------------------------------------------
root="$work/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin/qingfeng-downloader"
units="$root/usr/lib/systemd/user"
for u in qingfeng-downloader-sync.service qingfeng-downloader-sync.timer; do
    [ -f "$units/$u" ] || fail "no usr/lib/systemd/user/$u in the package"
    # A user's manager has no network-online.target; a unit that waits for it never starts.
    # (Comments may say why it is not there.)
    ! grep -v '^[[:space:]]*#' "$units/$u" | grep -q network-online \
        || fail "$u names network-online.target"
done
desktop="$root/usr/share/applications/qingfeng-downloader.desktop"
png="$root/usr/share/icons/hicolor/64x64/apps/qingfeng-downloader.png"
svg="$root/usr/share/icons/hicolor/scalable/apps/qingfeng-downloader.svg"
[ -f "$bin" ] && [ -x "$bin" ] || fail "no executable usr/bin/qingfeng-downloader in the package"
[ -f "$desktop" ] || fail "no usr/share/applications/qingfeng-downloader.desktop in the package"
[ -f "$png" ] || fail "no 64x64 PNG icon in the package"
[ -f "$svg" ] || fail "no scalable SVG icon in the package"
[ ! -e "$root/usr/bin/qingfeng-demo-service" ] || fail "the package holds usr/bin/qingfeng-demo-service"
demo_bin="$root/usr/libexec/qingfeng-downloader/qingfeng-demo-service"
[ -f "$demo_bin" ] && [ -x "$demo_bin" ] \
    || fail "no executable usr/libexec/qingfeng-downloader/qingfeng-demo-service in the package"
for f in usr/share/doc/qingfeng-downloader/copyright usr/share/doc/qingfeng-downloader/changelog.Debian.gz \
         usr/share/doc/qingfeng-downloader/LICENSE usr/share/man/man1/qingfeng-downloader.1.gz; do
    [ -f "$root/$f" ] || fail "no $f in the package"
done
grep -q '^License: Expat' "$root/usr/share/doc/qingfeng-downloader/copyright" \
    || fail "the copyright file names no Expat (MIT) license"
version=$(field Version)
[ "$("$bin" --version)" = "qingfeng-downloader ${version%-*}" ] \
    || fail "qingfeng-downloader --version says \"$("$bin" --version)\", not the package's ${version%-*}"
"$bin" --help | grep -q '^Usage: qingfeng-downloader' || fail "qingfeng-downloader --help prints no usage"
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


# --- lintian and AppStream ----------------------------------------------------
step "lintian"
set +e
lintian --info "$deb" >"$work/lintian.log" 2>&1
lintian_rc=$?
set -e
grep -E '^[EWI]: ' "$work/lintian.log" | sed 's/^/  /' || true
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors (above)"
[ "$lintian_rc" -eq 0 ] || { cat "$work/lintian.log" >&2; fail "lintian ended with exit code $lintian_rc"; }

metainfo="$root/usr/share/metainfo/org.qingfeng.downloader.metainfo.xml"
[ -f "$metainfo" ] || fail "no usr/share/metainfo/org.qingfeng.downloader.metainfo.xml in the package"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate --no-net rejects the metainfo"
grep -Fq "<name xml:lang=\"zh-CN\">$caption</name>" "$metainfo" || fail "the metainfo has no Chinese name \"$caption\""
grep -q '<summary xml:lang="zh-CN">' "$metainfo" || fail "the metainfo has no Chinese summary"
grep -q '<launchable type="desktop-id">qingfeng-downloader.desktop</launchable>' "$metainfo" \
    || fail "the metainfo does not name the desktop entry"
step "lintian has no errors; the metainfo is valid"

# --- install with apt ---------------------------------------------------------
# The program starts the bundled demo itself; something else answering there
# would hide whether it did.
for hp in 127.0.0.2/8421 127.0.0.3/8421 127.0.0.4/8421 127.0.0.5/8421; do
    if (exec 3<>"/dev/tcp/$hp") 2>/dev/null; then
        fail "${hp/\//:} is already in use (a demo service started by hand?); stop it first"
    fi
done
demo_running() { pgrep -f /usr/libexec/qingfeng-downloader/qingfeng-demo-service >/dev/null; }
demo_running && fail "an installed demo service is already running; stop it first"

cp "$deb" "$work/"
chmod 644 "$work/$(basename "$deb")"
step "apt-get install $(basename "$deb")"
installed=1
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    "$work/$(basename "$deb")" >"$work/apt-install.log" 2>&1 \
    || { tail -n 30 "$work/apt-install.log" >&2; fail "apt-get install of the package failed"; }
system_desktop=/usr/share/applications/qingfeng-downloader.desktop
[ -f "$system_desktop" ] || fail "apt installed no $system_desktop"
# What a menu runs: the Exec line of the installed entry, without its field codes.
read -r -a exec_cmd <<<"$(sed -n 's/^Exec=//p' "$system_desktop" | head -n1 | sed 's/ *%[a-zA-Z]//g')"
[ ${#exec_cmd[@]} -gt 0 ] || fail "the installed desktop entry has no Exec line"

# --- an ordinary user starts it from the menu -----------------------------------
home="$work/home"
runtime="$work/runtime"
logs="$work/logs"
mkdir -p "$home" "$runtime" "$logs"
if [ "$(id -u)" -eq 0 ]; then
    user=qfpkgtest
    if ! id "$user" >/dev/null 2>&1; then
        useradd -M -d "$home" -s /bin/sh "$user" || fail "useradd $user failed"
        created_user=$user
    fi
    chown "$user:" "$home" "$runtime" "$logs"
    as_user=(runuser -u "$user" --)
else
    user=$(id -un)
    as_user=()
fi
chmod 700 "$runtime"
user_env=(env -i "HOME=$home" "USER=$user" "LOGNAME=$user" "PATH=/usr/local/bin:/usr/bin:/bin"
          "LANG=C.UTF-8" "XDG_RUNTIME_DIR=$runtime")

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

# Inside Xvfb, as the user: start the menu's command, wait for the window, click
# "开始下载" (its place is fixed by the window's layout, 24,88 105x33), wait for the
# album's songs, then end the program as a session's end would (SIGTERM).
cat >"$work/session.sh" <<'SESSION'
#!/bin/bash
set -u
music=$1; log=$2; shift 2
"$@" >"$log" 2>&1 &
pid=$!
wid=""
for _ in $(seq 1 240); do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before its window showed"; exit 3; }
    wid=$(xdotool search --onlyvisible --name '下载工具' 2>/dev/null | head -n1)
    [ -n "$wid" ] && break
    sleep 0.5
done
[ -n "$wid" ] || { echo "no window \"青枫音乐|青枫电台 下载工具\" within 120 s"; kill "$pid"; exit 4; }
sleep 2
found=""
for i in $(seq 0 239); do
    n=$(find "$music" -mindepth 2 -maxdepth 2 -name '*.mp3' -not -path '*/青枫FM.加心/*' 2>/dev/null | wc -l)
    parts=$(find "$music" -name '.qingfeng-*.part' 2>/dev/null | wc -l)
    if [ "$n" -ge 3 ] && [ "$parts" -eq 0 ]; then found=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    # A click that came before the window could take it is made again, while no song came.
    if [ $((i % 40)) -eq 0 ] && [ "$n" -eq 0 ] && [ "$parts" -eq 0 ]; then
        xdotool mousemove --window "$wid" 76 104 click 1
    fi
    sleep 0.5
done
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
kill -KILL "$pid" 2>/dev/null && echo "the program did not end on SIGTERM"
[ -n "$found" ] || { echo "no album of 3 songs appeared in $music within 120 s"; exit 5; }
exit 0
SESSION
chmod 755 "$work/session.sh"

step "$user starts \"${exec_cmd[*]}\" under Xvfb and clicks 开始下载"
set +e
"${as_user[@]}" "${user_env[@]}" xvfb-run -a -s "-screen 0 1024x768x24" \
    "$work/session.sh" "$music" "$logs/program.log" "${exec_cmd[@]}" >"$work/session.log" 2>&1
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
    cat "$work/session.log" >&2
    tail -n 40 "$logs/program.log" >&2
    fail "the album download from the menu's command did not finish (exit code $rc)"
fi
album=$(find "$music" -mindepth 1 -maxdepth 1 -type d -not -name '青枫FM.加心' | head -n1)
[ -d "$music/青枫FM.加心" ] || fail "no folder \"青枫FM.加心\" in $music"
step "album \"$(basename "$album")\": $(find "$album" -name '*.mp3' | wc -l) songs in $music"
for _ in $(seq 1 20); do demo_running || break; sleep 0.5; done
demo_running && fail "the demo service the program started still runs after the program ended"
step "the demo service the program started ended with it"
step "what the run left in $user's home: $(cd "$home" && find . -mindepth 1 -maxdepth 3 -type d -not -path './.cache/*/*' \
    -not -path './Music/*' | sort | tr '\n' ' ')"

# --- root runs it: nothing under /usr -------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
    roothome="$work/roothome"
    mkdir -p "$roothome" "$work/rootruntime"
    chmod 700 "$work/rootruntime"
    marker="$work/before-root-run"
    touch "$marker"
    sleep 1
    step "running the installed program as root for 10 s"
    set +e
    env -i "HOME=$roothome" "USER=root" "LOGNAME=root" "PATH=/usr/local/bin:/usr/bin:/bin" \
        "LANG=C.UTF-8" "XDG_RUNTIME_DIR=$work/rootruntime" "QT_QPA_PLATFORM=offscreen" \
        "QTWEBENGINE_DISABLE_SANDBOX=1" timeout -k 5 10 /usr/bin/qingfeng-downloader \
        >"$work/root-run.log" 2>&1
    rc=$?
    set -e
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ]; then
        tail -n 40 "$work/root-run.log" >&2
        fail "the installed program run as root ended with exit code $rc"
    fi
    [ -d "$roothome/Music/青枫FM.加心" ] || { tail -n 40 "$work/root-run.log" >&2;
        fail "as root, no folder \"青枫FM.加心\" in root's music folder $roothome/Music"; }
    new=$(find /usr -xdev -newer "$marker" 2>/dev/null | head -n 20)
    [ -z "$new" ] || fail "the root run created or changed under /usr: $new"
    for _ in $(seq 1 20); do demo_running || break; sleep 0.5; done
    demo_running && fail "the demo service still runs after the root run ended"
    step "as root, songs go to root's music folder and nothing under /usr changed"
fi

# --- apt purge leaves nothing -------------------------------------------------
dpkg -L qingfeng-downloader >"$work/package-files" || fail "dpkg -L qingfeng-downloader failed"
step "apt-get purge qingfeng-downloader"
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 purge -y -qq \
    qingfeng-downloader >"$work/apt-purge.log" 2>&1 \
    || { tail -n 30 "$work/apt-purge.log" >&2; fail "apt-get purge failed"; }
installed=""
left=()
while IFS= read -r path; do
    [ -n "$path" ] && [ "$path" != /. ] || continue
    if [ -e "$path" ] && { [ ! -d "$path" ] || [[ "$path" == *qingfeng* ]]; }; then
        left+=("$path")
    fi
done <"$work/package-files"
while IFS= read -r path; do left+=("$path"); done < <(
    find /usr /etc /var/lib/dpkg/info -xdev \( -name '*qingfeng*' -o -name '青枫FM.加心' \) 2>/dev/null)
[ ${#left[@]} -eq 0 ] || fail "apt purge left: ${left[*]}"
step "apt purge left nothing of the package in system folders"
echo "package-test: PASSED"
