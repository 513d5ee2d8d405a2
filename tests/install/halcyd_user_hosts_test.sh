#!/usr/bin/env bash
# Halcydsdk in a plain service host (dlopen, start, checkReady, the virtual
# speaker made default while its audio flows and restored, stop, release: the
# ending host of the library's tests) run by an ordinary user
# with a fresh home and a private runtime folder, on the simulated system and
# on a sound server of that user's own: state folders that are the user's own
# links, a log folder the library must refuse, the ways a host process
# ends, a stop while the server does not answer, and a second copy of the
# library in the host (the stepping host of the library's tests). As root the host runs as "nobody", and another user plants a link;
# otherwise it runs as the caller and that case is left out.
#   halcyd_user_hosts_test.sh <build folder>
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed"; exit 77; }

work=$(mktemp -d)
servers=()
cleanup() {
    for pid in "${servers[@]}"; do
        # $! is the shell that runs as_user: the server is its child, which
        # that shell reaps before it ends.
        pkill -P "$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

# What the host needs, where the user can read it: the library with the
# simulated system's, the guardian it starts from its own folder, and the
# driver package beside the host.
mkdir "$work/bin"
cp -P "$build"/bin/libHalcydsdk.so* "$build"/bin/libhalcyd_sim.so* "$build/bin/halcyd_guardian" \
    "$build/bin/halcyd_ending_host" "$build/bin/halcyd_stepping_host" "$work/bin/"
cp -r "$build/bin/drivers" "$work/bin/"
cp "$here/../../scripts/lsan_halcydsdk.supp" "$work/bin/"
chmod -R a+rX "$work/bin"

if [ "$(id -u)" = 0 ]; then
    user=nobody
    group=$(id -gn nobody)
    as_user() { setpriv --reuid="$user" --regid="$group" --clear-groups "$@"; }
else
    user=$(id -un)
    as_user() { "$@"; }
fi
sanitizers=(
    "ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}"
    "UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    "LSAN_OPTIONS=suppressions=$work/bin/lsan_halcydsdk.supp:use_tls=0"
)

# A fresh home of the user's own, 0700, with a private runtime folder inside.
new_home() {
    local home=$work/$1
    mkdir -m 700 "$home"
    mkdir -m 700 "$home/run"
    [ "$user" = "$(id -un)" ] || chown -R "$user:$group" "$home"
    echo "$home"
}

# The host in that home: run_host <home> <system> <ending> [VAR=value ...]
run_host() {
    local home=$1 system=$2 ending=$3
    shift 3
    local pulse=() silent=silent
    # Nothing plays on the simulated machine of no configuration; on the sound
    # server the host waits for the speaker's audio.
    [ "$system" = sound-server ] && pulse=("PULSE_SERVER=unix:$home/pulse/native") && silent=
    # The copies, not the build tree's: that may be out of the user's reach.
    # Killed as hanging past the host's own bounded waits (a start of 30 s,
    # the ready answer and the speaker's audio 10 s each, the end's hand-over),
    # which a loaded machine stretches: the library's tests give it as long.
    as_user env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$work/bin" HOME="$home" XDG_RUNTIME_DIR="$home/run" \
        HALCYD_SYSTEM="$system" \
        "${sanitizers[@]}" "${pulse[@]}" "$@" \
        timeout -s KILL 90 "$work/bin/halcyd_ending_host" "$ending" $silent \
        >"$home/host.log" 2>&1
}

# A sound server of the user's own, in <home>/pulse.
start_pulse() {
    local home=$1
    as_user mkdir -m 700 "$home/pulse"
    as_user env -i PATH=/usr/bin:/bin HOME="$home/pulse" XDG_RUNTIME_DIR="$home/pulse" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$home/pulse/native" \
        -L "module-null-sink sink_name=users_speakers" >"$work/pulse-$(basename "$home").log" 2>&1 &
    servers+=($!)
    for _ in $(seq 1 100); do
        as_user env -i PULSE_SERVER="unix:$home/pulse/native" pactl info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    cat "$work/pulse-$(basename "$home").log"
    return 1
}

# check <name> <home> <status>: status 0, start within 15 s, the steps as expected.
check() {
    local name=$1 home=$2 status=$3
    local took
    took=$(sed -n 's/^start 0x00000000 in \([0-9]*\) ms$/\1/p' "$home/host.log")
    if [ "$status" -eq 0 ] && [ -n "$took" ] && [ "$took" -lt 15000 ]; then
        pass "$name: status 0, started in $took ms"
        return 0
    fi
    fail "$name: status $status"
    sed 's/^/    /' "$home/host.log" | tail -40
    return 1
}

log_written_in() {
    compgen -G "$1/halcydsdk/log/Halcydsdk_*.txt" >/dev/null
}

for system in simulated sound-server; do
    short=${system%%-*}
    # ~/.local/state a link to another folder of the user's (as dotfile managers make it).
    home=$(new_home "$short-state-link")
    as_user mkdir -p "$home/dotfiles/state" "$home/.local"
    as_user ln -s "$home/dotfiles/state" "$home/.local/state"
    [ "$system" = simulated ] || start_pulse "$home"
    status=0
    run_host "$home" "$system" dlclose || status=$?
    if check "$system, ~/.local/state the user's own link" "$home" "$status"; then
        log_written_in "$home/dotfiles/state" && pass "$system: the log is in the link's folder" ||
            fail "$system: no log in $home/dotfiles/state/halcydsdk/log"
    fi

    # XDG_STATE_HOME naming a link of the user's own.
    home=$(new_home "$short-xdg-link")
    as_user mkdir -p "$home/elsewhere"
    as_user ln -s "$home/elsewhere" "$home/state"
    [ "$system" = simulated ] || start_pulse "$home"
    status=0
    run_host "$home" "$system" return XDG_STATE_HOME="$home/state" || status=$?
    if check "$system, XDG_STATE_HOME a link of the user's own" "$home" "$status"; then
        log_written_in "$home/elsewhere" && pass "$system: the log is in the linked folder" ||
            fail "$system: no log in $home/elsewhere/halcydsdk/log"
    fi
done

# On the sound server: a log folder open to others' writes is refused and the
# library goes on without its file; the ways a host ends.
home=$(new_home sound-open-logs)
as_user mkdir "$home/open-logs"
chmod 777 "$home/open-logs"
start_pulse "$home"
status=0
run_host "$home" sound-server dlclose HALCYD_LOG_DIR="$home/open-logs" || status=$?
check "sound-server, HALCYD_LOG_DIR a 0777 folder" "$home" "$status" || true
[ -z "$(ls -A "$home/open-logs")" ] && pass "nothing written into the refused log folder" ||
    fail "written into the refused log folder: $(ls -A "$home/open-logs")"

for ending in return exit exit-thread; do
    home=$(new_home "sound-end-$ending")
    start_pulse "$home"
    status=0
    run_host "$home" sound-server "$ending" || status=$?
    check "sound-server, the host ends by '$ending'" "$home" "$status" || true
done

# The stepping host in that home, in the background, with its steps:
# start_stepping <home> <step>...
start_stepping() {
    local home=$1
    shift
    as_user env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$work/bin" HOME="$home" XDG_RUNTIME_DIR="$home/run" \
        HALCYD_SYSTEM=sound-server PULSE_SERVER="unix:$home/pulse/native" \
        "${sanitizers[@]}" timeout -s KILL 90 "$work/bin/halcyd_stepping_host" "$@" >"$home/host.log" 2>&1 &
    stepping=$!
}
# says <home> <pattern> [seconds]: the host's output has a line matching it.
# Whether a line of the file matches $3 at or after the first line matching
# $2. Read whole by one program: under pipefail, `sed | grep -q` fails when
# grep stops at its match while sed still writes.
says_after() {
    awk -v from="$2" -v want="$3" '$0 ~ from { on = 1 } on && $0 ~ want { found = 1 } END { exit !found }' "$1"
}
says() {
    local tries=$((${3:-30} * 10))
    for _ in $(seq 1 "$tries"); do
        grep -q "$2" "$1/host.log" && return 0
        sleep 0.1
    done
    return 1
}
pactl_as_user() {
    local home=$1
    shift
    as_user env -i PULSE_SERVER="unix:$home/pulse/native" timeout 5 pactl "$@" 2>/dev/null
}
# A server that does not answer is not found put back.
server_put_back() {
    local modules
    [ "$(pactl_as_user "$1" get-default-sink)" = users_speakers ] &&
        modules=$(pactl_as_user "$1" list short modules) && ! grep -q halcyd <<<"$modules" &&
        [ -z "$(ls -A "$1/run" | grep '^halcyd-')" ]
}
# A stop that its server did not answer in time on a busy machine leaves the
# putting back to the guardian, after the host's end: the server is looked at
# until it is put back, 10 s at most.
put_back_soon() {
    for _ in $(seq 1 100); do
        server_put_back "$1" && return 0
        sleep 0.1
    done
    return 1
}
server_state() {
    echo "default sink '$(pactl_as_user "$1" get-default-sink)'," \
        "halcyd modules: $(pactl_as_user "$1" list short modules | grep -c halcyd)," \
        "run folder: $(ls -A "$1/run" | tr '\n' ' ')"
}

# The user's sound server stops answering while the virtual speaker is its
# default, and the host stops meanwhile and lives on: once the server
# answers again, the guardian has put it back, and the host starts again.
home=$(new_home sound-frozen)
start_pulse "$home"
server=$(pgrep -P "${servers[-1]}" pulseaudio || pgrep -P "$(pgrep -P "${servers[-1]}" | head -1)" pulseaudio)
start_stepping "$home" start speaker flows await "$home/go" stop await "$home/again" start stop
if says "$home" '^speaker flows$' && [ -n "$server" ]; then
    kill -STOP "$server"
    as_user touch "$home/go"
    says "$home" '^stopped$' 30 || true
    sleep 4
    kill -CONT "$server"
    resumed=$(date +%s%N)
    put_back=
    for _ in $(seq 1 100); do
        server_put_back "$home" && put_back=$((($(date +%s%N) - resumed) / 1000000)) && break
        sleep 0.1
    done
    as_user touch "$home/again"
    status=0
    wait "$stepping" || status=$?
    if [ -n "$put_back" ] && [ "$status" -eq 0 ] && says_after "$home/host.log" '^stopped$' '^start 0x00000000$'; then
        pass "a stop while the server did not answer: put back $put_back ms after it answered, the host started again"
    else
        fail "a stop while the server did not answer: status $status, put back '${put_back:-never}'"
        sed 's/^/    /' "$home/host.log" | grep -v '^    log [0-2] ' | tail -30
    fi
else
    fail "the frozen-server host did not stream (server '$server')"
    sed 's/^/    /' "$home/host.log" | tail -30
fi

# A second copy of the library in the host, from another folder (a plug-in
# that brought its own): refused while the first copy drives the device, its
# stop and unload leave that alone; after the first copy's stop it starts.
mkdir -m 755 "$work/plugin"
cp -L "$build/bin/libHalcydsdk.so" "$build/bin/halcyd_guardian" "$work/plugin/"
chmod -R a+rX "$work/plugin"
home=$(new_home sound-two-copies)
start_pulse "$home"
start_stepping "$home" start speaker flows second "$work/plugin/libHalcydsdk.so" second-start second-stop \
    second-unload flows stop second "$work/plugin/libHalcydsdk.so" second-start second-stop second-unload
status=0
wait "$stepping" || status=$?
log=$home/host.log
if [ "$status" -eq 0 ] && grep -q '^second start 0x0e003012$' "$log" &&
    says_after "$log" '^second unloaded$' '^speaker flows$' && ! grep -q 'request failed' "$log" &&
    says_after "$log" '^stopped$' '^second start 0x00000000$' && put_back_soon "$home"; then
    pass "a second copy of the library in the host is refused and leaves the first copy's device alone"
else
    fail "a second copy of the library in the host: status $status; $(server_state "$home")"
    sed 's/^/    /' "$log" | grep -v '^    log [0-2] \|^    second log [0-2] ' | tail -30
fi

# A log sink that takes 50 ms a line: no call of the host waits for other
# threads' lines, and a host that makes the speaker the default and calls
# exit() at once ends, with that call's last line and the unload's in its
# sink, or counted in the log's last line when the machine was too busy to
# wake the sink's thread in the end's time: in the sink, or in the log's file
# when that thread was not back from the sink by then. None goes without a word.
# delivered_or_counted <home>: both lines, or as many INFO lines counted.
delivered_or_counted() {
    local log=$1/host.log missing=0 last counted
    grep -q '^log .*\(switch result: true\|nothing to switch\|already the default\)' "$log" || missing=$((missing + 1))
    grep -q '^log .*\] library unloaded' "$log" || missing=$((missing + 1))
    [ "$missing" -eq 0 ] && return 0
    # The sink's last line, or the last of the file's counts.
    last=$(grep '^log ' "$log" | tail -1)
    case $last in
    *' not delivered ('*) ;;
    *) last=$(cat "$1"/.local/state/halcydsdk/log/Halcydsdk_*.txt 2>/dev/null | grep ' not delivered (' | tail -1) ;;
    esac
    counted=$(grep -o '[ (]INFO [0-9]*' <<<"$last" | awk '{ n += $2 } END { print n + 0 }')
    echo "    $missing of the lines counted instead: ${last:-no last line}"
    [ "$counted" -ge "$missing" ]
}
# Whether a count of lines not delivered stands before the sink's last line.
counted_before_the_last() {
    awk '/^log / { if (seen) found = 1; seen = / not delivered \(/ } END { exit !found }' "$1/host.log"
}
for system in simulated sound-server; do
    short=${system%%-*}
    home=$(new_home "$short-slow-log-calls")
    [ "$system" = simulated ] || start_pulse "$home"
    status=0
    run_host "$home" "$system" slow-log-calls || status=$?
    longest=$(sed -n 's/^longest call \([0-9]*\) ms$/\1/p' "$home/host.log")
    if [ "$status" -eq 0 ] && [ -n "$longest" ] && [ "$longest" -lt 2000 ]; then
        pass "$system, a slow log sink: the longest call took $longest ms"
    else
        fail "$system, a slow log sink: status $status, longest call '${longest}' ms"
        grep -v '^log ' "$home/host.log" | tail -20 | sed 's/^/    /'
    fi
    for ending in slow-log-exit-polling slow-log-exit-streaming; do
        home=$(new_home "$short-$ending")
        [ "$system" = simulated ] || start_pulse "$home"
        status=0
        run_host "$home" "$system" "$ending" || status=$?
        if [ "$status" -eq 0 ] && grep -q '^set 1$' "$home/host.log" && delivered_or_counted "$home" &&
            ! counted_before_the_last "$home"; then
            pass "$system, a slow log sink, '$ending': the last call's and the unload's lines arrived or were counted"
        else
            fail "$system, a slow log sink, '$ending': status $status"
            tail -20 "$home/host.log" | sed 's/^/    /'
        fi
    done
done

# A link that another user planted in a shared sticky folder, pointing at a
# folder the library would take as the user's own, is not followed: the start
# fails, saying why, and nothing reaches the link's target.
if [ "$(id -u)" = 0 ]; then
    home=$(new_home sim-planted-link)
    as_user mkdir -m 700 "$home/target"
    shared=$work/shared
    mkdir -m 1777 "$shared"
    setpriv --reuid=4242 --regid=4242 --clear-groups ln -s "$home/target" "$shared/state"
    status=0
    run_host "$home" simulated dlclose XDG_STATE_HOME="$shared/state" || status=$?
    if [ "$status" -ne 0 ] && [ -z "$(ls -A "$home/target")" ] && grep -q 'refused' "$home/host.log" &&
        ! grep -q 'machine type' "$home/host.log"; then
        pass "another user's link in a sticky folder is not followed, and start says why"
    else
        fail "another user's link: status $status, the target holds '$(ls -A "$home/target")'"
        sed 's/^/    /' "$home/host.log" | tail -20
    fi
fi
finish
