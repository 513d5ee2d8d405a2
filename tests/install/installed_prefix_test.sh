#!/usr/bin/env bash
# The default install of the build tree into a fresh prefix: what a person's
# desktop and another program find there, nothing of the stand-ins, and a host
# program that builds against Halcydsdk with pkg-config alone and loads it.
#   installed_prefix_test.sh <build folder> [host compiler flags] [host compiler]
set -euo pipefail
build=$1
host_flags=${2:-}
# The compiler of the tree, since a sanitized library needs its own sanitizer runtime in the host.
host_cxx=${3:-g++}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

[ -x "$prefix/bin/$program" ] && pass "the program in bin/" || fail "no bin/$program"
for f in "$here"/../../txt/*.json; do
    cmp -s "$f" "$prefix/share/$folder/txt/$(basename "$f")" && pass "default txt/$(basename "$f")" ||
        fail "share/$folder/txt/$(basename "$f") is not the deployment default"
done
entry=$prefix/share/applications/$package.desktop
if [ -f "$entry" ]; then
    desktop-file-validate "$entry" && pass "the desktop entry validates" || fail "desktop-file-validate $entry"
    grep -qx "Icon=$package" "$entry" || fail "the entry names another icon"
    grep -qx "Exec=$program" "$entry" || fail "the entry starts another program"
else
    fail "no desktop entry"
fi
for size in 16 22 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$package.png
    if file "$icon" 2>/dev/null | grep -q "PNG image data, $size x $size"; then
        pass "icon ${size}x$size"
    else
        fail "icon ${size}x$size: $(file "$icon" 2>&1)"
    fi
done
if find "$prefix" -name 'QuillonService' -o -name 'QuillonLiteService' -o -name 'QuillonServer' -o -name 'libstreamer*' |
    grep -q .; then
    fail "a stand-in is in the default install"
fi

# The library with its SONAME, found through its pkg-config file.
pc=$(find "$prefix" -name halcydsdk.pc)
[ -n "$pc" ] || fail "no halcydsdk.pc"
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir halcydsdk)
library=$(readlink -f "$libdir/libHalcydsdk.so")
case "$library" in "$prefix"/*) ;; *) fail "the pkg-config file leads out of the prefix: $library" ;; esac
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libHalcydsdk.so.1" ] && [ -L "$libdir/$soname" ] && pass "SONAME $soname" ||
    fail "SONAME '$soname' of $library"
[ -f "$prefix/include/halcydsdk/interfaces.h" ] && pass "the public header" || fail "no include/halcydsdk/interfaces.h"

# A host program of its own, away from the source tree: only the prefix's
# header and library are within its reach.
mkdir "$work/host"
cp "$here/sdk_host.cpp" "$work/host/"
cd "$work/host"
# shellcheck disable=SC2046,SC2086
if "$host_cxx" -std=c++17 -Wall -Werror sdk_host.cpp -o sdk_host $host_flags \
    $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs halcydsdk) 2>"$work/host.log"; then
    pass "the host program builds against the installed header and library"
    if LD_LIBRARY_PATH=$libdir ./sdk_host; then
        pass "the host program loads the installed library"
    else
        fail "the host program could not use the library"
    fi
    # On a sound server of its own the host starts the virtual device with no
    # driver package beside it and writes nothing of the simulated system.
    mkdir -m 700 "$work/pulse" "$work/runtime" "$work/tmp"
    HOME=$work/pulse XDG_RUNTIME_DIR=$work/pulse pulseaudio -n --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no -L "module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
        >"$work/pulse.log" 2>&1 &
    server=$!
    for _ in $(seq 1 100); do
        PULSE_SERVER=unix:$work/pulse/native pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    if env -u HALCYD_SIM_CONFIG HALCYD_SYSTEM=sound-server PULSE_SERVER="unix:$work/pulse/native" \
        XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" LD_LIBRARY_PATH="$libdir" \
        LSAN_OPTIONS="suppressions=$here/../../scripts/lsan_halcydsdk.supp:use_tls=0" ./sdk_host start \
        >"$work/start.log" 2>&1; then
        pass "the host program starts on the sound server without a driver package beside it"
    else
        cat "$work/start.log" "$work/pulse.log"
        fail "the host program does not start on the sound server"
    fi
    if [ -z "$(ls -A "$work/tmp")" ] && [ ! -e "$work/state/halcydsdk/simulated" ]; then
        pass "nothing of the simulated system was written"
    else
        fail "written: $(ls -A "$work/tmp") $(ls -A "$work/state/halcydsdk")"
    fi
    kill "$server"
    wait "$server" 2>/dev/null || true
else
    cat "$work/host.log"
    fail "the host program does not build with pkg-config --cflags --libs halcydsdk"
fi
finish
