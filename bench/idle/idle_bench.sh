#!/usr/bin/env bash
# Idle wake-ups of the lite program beside its anchor, an empty Qt widgets
# program (none of the project's code) that shows a 680x480 window. Each is
# started on the same X display, left to settle once its window is up, and then
# its threads' context switches (voluntary and not, from
# /proc/<pid>/task/*/status) are counted over a window of seconds: every switch
# of an idle thread is a wake-up. The lite program is connected to the stand-in
# service, logged in and showing its main window, as a person leaves it.
#
#   bench/idle/idle_bench.sh [--seconds N] [--settle N] [--build DIR]
#     --seconds N  length of the counted window (default 20)
#     --settle N   seconds between the window showing and the count (default 5)
#     --build DIR  a build tree with benchmarks on (default build/bench; a
#                  release flavour: RelWithDebInfo, as scripts/run.sh builds)
#
# Prints the wake-ups per second of each program and of each of the lite
# program's threads that woke (goal: at most 1 per second in total).
# Without a display it runs itself under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds=20
settle=5
build="$root/build/bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "idle_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash "$0" --seconds "$seconds" --settle "$settle" --build "$build"
fi

empty="$build/bench/startup_empty_window"
lite="$build/bin/QuillonLiteInner"
service="$build/bin/QuillonLiteService"
for f in "$empty" "$lite" "$service"; do
  if [ ! -x "$f" ]; then
    echo "idle_bench: $f is missing; build the tree with -DQUILLON_BENCH=ON" >&2
    exit 2
  fi
done

# A private folder under the build tree (nothing in a shared /tmp).
mkdir -p "$build/bench"
work="$(mktemp -d "$build/bench/idle-bench.XXXXXX")"
chmod 700 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export QUILLON_SYSROOT="$work/sysroot" QT_QPA_PLATFORM=xcb
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$QUILLON_SYSROOT"
"$service" --install >/dev/null 2>&1
"$service" >"$work/service.log" 2>&1 &
pids+=($!)
sleep 1

# switches <pid>: "<tid> <name> <switches>" for every thread
switches() {
  for t in /proc/"$1"/task/*; do
    local tid name v n
    tid="${t##*/}"
    name="$(cat "$t/comm" 2>/dev/null)" || continue
    v="$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)" || continue
    n="$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)" || continue
    echo "$tid ${name// /_} $((v + n))"
  done
}

# measure <label> <readiness command> <program>: prints "<label> <wake-ups per second>" and, per thread, the rates
measure() {
  local label="$1" ready="$2" program="$3"
  QUILLON_SCREENSHOT="$work/$label.png" "$program" >"$work/$label.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 300); do
    if eval "$ready"; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "idle_bench: $label ended early" >&2; cat "$work/$label.out" >&2; return 1; }
    sleep 0.1
  done
  sleep "$settle"
  switches "$pid" >"$work/$label.before"
  sleep "$seconds"
  switches "$pid" >"$work/$label.after"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v label="$label" -v secs="$seconds" '
    NR == FNR { before[$1] = $3; next }
    { d = $3 - before[$1]; total += d; if (d > 0) per[$2 " (" $1 ")"] = d }
    END {
      printf "%-22s %8.2f wake-ups/s\n", label, total / secs
      for (t in per) printf "    %-30s %6.2f/s\n", t, per[t] / secs
    }' "$work/$label.before" "$work/$label.after"
}

empty_ready() { xwininfo -root -tree 2>/dev/null | grep -q "680x480"; }
lite_ready() { [ -s "$work/lite.png" ]; }
echo "idle wake-ups over ${seconds} s, ${settle} s after the window showed"
measure empty-qt empty_ready "$empty"
measure lite lite_ready "$lite"
