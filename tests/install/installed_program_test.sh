#!/usr/bin/env bash
# The installed program as an unprivileged user runs it for the first time:
# the build tree is installed into a fresh prefix (with the stand-in service,
# which plays a peer whose clipboard holds a file), and the program runs under
# a virtual display as "nobody" with a fresh home. Its window shows, its log
# is under the user's XDG state folder, nothing is written beside the program
# (the prefix belongs to the user here, so a write there would succeed and
# show), and the peer's file pastes through the FUSE mount that the setuid
# fusermount3 makes for the user.
#   installed_program_test.sh <build folder> [--per-user-folders]
# --per-user-folders adds the checks of where the program writes: its log in
# the XDG state folder, nothing under the prefix.
set -euo pipefail
build=$1
per_user_folders=${2:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: running the program as another user needs root (CI runs as root)"
    exit 77
fi
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
    # CI installs fuse3 and runs as root: a missing FUSE there is a fault, not a skip.
    if [ "${QUILLON_REQUIRE_FUSE:-}" = 1 ]; then
        echo "FAIL: no FUSE on this host (/dev/fuse or fusermount3 missing)"
        exit 1
    fi
    echo "SKIP: no FUSE on this host (/dev/fuse or fusermount3 missing)"
    exit 77
fi
user=nobody
group=$(id -gn "$user")
# The user's session runs in namespaces of the test's own: a mount namespace
# for the FUSE device below, and a process namespace whose end ends every
# process the session started, the service the program starts detached
# (in a session of its own, out of any process group) included.
session_namespaces=(unshare --mount --propagation private --pid --fork --mount-proc --kill-child)
if ! "${session_namespaces[@]}" true 2>/dev/null; then
    echo "SKIP: no mount and process namespace for the test (unshare needs CAP_SYS_ADMIN)"
    exit 77
fi

work=$(mktemp -d /tmp/quillon-installed.XXXXXX)
chmod 755 "$work"
session=
# However the test ends (a failed check, an error, ctest's time-out), the
# session goes with it: killing unshare kills the namespace's first process
# (--kill-child), and the kernel kills the rest of the namespace with it.
end_session() {
    if [ -n "$session" ]; then
        kill -KILL "$session" 2>/dev/null || true
        wait "$session" 2>/dev/null || true
        session=
    fi
}
trap 'end_session; rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
cmake --install "$build" --prefix "$prefix" --component standins >>"$work/install.log"
mkdir -p "$work/home" "$work/runtime" "$work/out"
chmod 700 "$work/runtime"
chown -R "$user:$group" "$prefix" "$work/home" "$work/runtime" "$work/out"
(cd "$prefix" && find . -printf '%p %s %T@\n' | sort) >"$work/prefix.before"

# The peer's clipboard: one file, pasted by name and read through the mount.
peer_text="the peer's file, read through FUSE by $user"
cat >"$work/peer.json" <<JSON
{"clipboard_peer": {"files": {"entries": [
  {"name": "peer note.txt", "base64": "$(printf '%s' "$peer_text" | base64 -w0)"}]}}}
JSON
chmod 644 "$work/peer.json"

# What the user runs: the stand-in service registered, then the program on a
# display of its own, the paste, and a normal end.
cat >"$work/session.sh" <<'SESSION'
set -u
out=$WORK/out
"$PREFIX/bin/QuillonLiteInner" >"$out/console.txt" 2>&1 &
app=$!
for _ in $(seq 1 180); do
    [ -s "$QUILLON_SCREENSHOT" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.5
done
for _ in $(seq 1 120); do
    xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qx text/uri-list && break
    sleep 0.5
done
xclip -selection clipboard -o -t text/uri-list >"$out/uris.txt" 2>"$out/xclip.txt"
while IFS= read -r uri; do
    uri=${uri%$'\r'}
    case "$uri" in file://*)
        path=${uri#file://}
        path=$(printf '%b' "${path//%/\\x}")
        cat "$path" >>"$out/pasted.txt" 2>>"$out/xclip.txt"
        printf '%s\n' "$path" >>"$out/paths.txt" ;;
    esac
done <"$out/uris.txt"
kill -TERM "$app" 2>/dev/null
for _ in $(seq 1 60); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.5
done
kill -KILL "$app" 2>/dev/null && echo "the program did not end on SIGTERM" >>"$out/xclip.txt"
wait "$app"
echo $? >"$out/status.txt"
SESSION
cat >"$work/user.sh" <<'USER'
set -u
"$PREFIX/libexec/quillon/QuillonService" --install --script "$WORK/peer.json" >"$WORK/out/service.txt" 2>&1
exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$WORK/session.sh"
USER

# A fresh user's environment: no XDG variables (their defaults are the
# folders under the home), no session bus, a real display instead of the
# tests' offscreen platform. The keymap library of Qt's X11 platform reads past
# a string it duplicates (strndup of a length-counted name), which the strict
# string checks of the sanitizer build report.
asan_options=${ASAN_OPTIONS:-}
[ -z "$asan_options" ] || asan_options="$asan_options:strict_string_checks=0"
user_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$work/runtime"
    WORK="$work" PREFIX="$prefix" QUILLON_SCREENSHOT="$work/out/main_window.png"
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/no-session-bus
    ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}")
# Desktops give every user the FUSE device (Debian's udev rule makes it
# 0666); where this host keeps it to root, the user gets such a node in a
# mount namespace of the test's own, and the host's stays as it is.
"${session_namespaces[@]}" bash -c '
    set -e
    if ! setpriv --reuid="$1" --regid="$2" --clear-groups test -r /dev/fuse -a -w /dev/fuse 2>/dev/null; then
        mknod "$3/fuse" c 10 229
        chmod 666 "$3/fuse"
        mount --bind "$3/fuse" /dev/fuse
    fi
    user=$1
    shift 3
    # Not exec (nor run as the last command, which bash turns into an exec):
    # this shell stays the namespace'"'"'s first process, as root, so that
    # unshare'"'"'s parent-death signal (which a change of user clears) still
    # reaches it and ends the whole namespace.
    status=0
    "$@" || status=$?
    # xvfb-run asks its display server to end and leaves without waiting for
    # it. Killed by the namespace'"'"'s end while still ending, the server would
    # leave its lock and socket in /tmp: it gets its moment first.
    for _ in $(seq 1 50); do
        pgrep -u "$user" >/dev/null || break
        sleep 0.1
    done
    exit "$status"
' _ "$user" "$group" "$work" setpriv --reuid="$user" --regid="$group" --clear-groups \
    "${user_env[@]}" bash "$work/user.sh" &
# In the background so that a signal to the test reaches its trap at once.
session=$!
wait "$session" || true
session=

# Nothing the test started is left running: the program, its service, the
# display; all of them run from or name this test's folder.
if left=$(pgrep -a -f "$work/"); then
    fail "processes of the test are still running: $left"
else
    pass "no process of the test is left running"
fi

out=$work/out
state=$work/home/.local/state
if file "$out/main_window.png" 2>/dev/null | grep -q "PNG image data"; then
    pass "the main window showed"
else
    fail "the main window did not show"
fi
[ "$(cat "$out/status.txt" 2>/dev/null)" = 0 ] && pass "the program ended normally" ||
    fail "the program's exit status: $(cat "$out/status.txt" 2>/dev/null)"
if [ "$per_user_folders" = --per-user-folders ]; then
    if [ -n "$(find "$state" -type f -name 'log_*' -size +0 2>/dev/null)" ]; then
        pass "the log is under the XDG state folder: $(find "$state" -type f -name 'log_*' | head -1)"
    else
        fail "no log under $state"
    fi
    # What the person did is theirs alone: the program's folders, the log
    # folders among them, 0700, and the log files 0600.
    open=$(find "$state/$folder" \( -type d ! -perm 700 \) -o \( -path '*/log/*' -type f ! -perm 600 \) \
        -printf '%m %p\n' 2>&1)
    [ -z "$open" ] && [ -d "$state/$folder/log" ] && pass "the program's folders are 0700, its log files 0600" ||
        fail "readable by others: $open"
    (cd "$prefix" && find . -printf '%p %s %T@\n' | sort) >"$work/prefix.after"
    if cmp -s "$work/prefix.before" "$work/prefix.after"; then
        pass "nothing was written under the prefix"
    else
        fail "written under the prefix: $(diff "$work/prefix.before" "$work/prefix.after" | grep '^>' | head -5)"
    fi
fi
if [ "$(cat "$out/pasted.txt" 2>/dev/null)" = "$peer_text" ] &&
    grep -q "^$work/runtime/" "$out/paths.txt"; then
    pass "the peer's file pasted through the FUSE mount: $(cat "$out/paths.txt")"
else
    fail "the peer's file did not paste: $(cat "$out/uris.txt" "$out/xclip.txt" 2>/dev/null)"
fi
if [ "$failures" -ne 0 ]; then
    echo "--- service"; cat "$out/service.txt" 2>/dev/null
    echo "--- console (last lines)"; tail -40 "$out/console.txt" 2>/dev/null
fi
finish
