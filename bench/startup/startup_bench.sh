#!/usr/bin/env bash
# Start-up of the lite program beside its anchor, an empty Qt widgets program
# that shows a 680x480 window. Both come from the same build tree, are started
# the same way (map_timer, on the same X display) one after the other, and are
# timed from the start of the process until a window of at least 680x480 is
# mapped (the lite program's frameless 680x480 window carries a shadow margin);
# prints the medians, the CPU used by then and the ratios.
#
#   bench/startup/startup_bench.sh [--runs N] [--build DIR]
#     --runs N     runs of each program (default 15)
#     --build DIR  a build tree with benchmarks on (default build/bench; a release
#                  flavour: RelWithDebInfo, as scripts/run.sh builds)
#
# Without a display it runs itself under Xvfb. The stand-in service is started
# first, in a sysroot of its own: the program finds it running, so the wait for
# a service it starts itself (its readiness poll) is not part of the figure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs=15
build="$root/build/bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "startup_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash "$0" --runs "$runs" --build "$build"
fi

timer="$build/bench/map_timer"
empty="$build/bench/startup_empty_window"
lite="$build/bin/QuillonLiteInner"
service="$build/bin/QuillonLiteService"
for f in "$timer" "$empty" "$lite" "$service"; do
  if [ ! -x "$f" ]; then
    echo "startup_bench: $f is missing; build the tree with -DQUILLON_BENCH=ON" >&2
    exit 2
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/startup-bench.XXXXXX")"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export QUILLON_SYSROOT="$work/sysroot" QT_QPA_PLATFORM=xcb
mkdir -p "$QUILLON_SYSROOT"
"$service" --install >/dev/null 2>&1
"$service" >"$work/service.log" 2>&1 &
service_pid=$!
sleep 1

# run <name> <program>: one timed start, appended to <name>.txt
run() {
  "$timer" --min-size 680x480 --timeout 30 -- "$2" >>"$work/$1.txt" || echo "startup_bench: $1 did not map its window" >&2
}
run empty "$empty" # warms the file cache for both; not counted
run lite "$lite"
: >"$work/empty.txt"
: >"$work/lite.txt"
for _ in $(seq "$runs"); do
  run empty "$empty"
  run lite "$lite"
done

median() { # <file> <field>
  awk -v key="$2" '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' "$1" | sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit } if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
em="$(median "$work/empty.txt" mapped_ms)"; ec="$(median "$work/empty.txt" cpu_ms)"; et="$(median "$work/empty.txt" main_cpu_ms)"
lm="$(median "$work/lite.txt" mapped_ms)"; lc="$(median "$work/lite.txt" cpu_ms)"; lt="$(median "$work/lite.txt" main_cpu_ms)"
printf '%-22s %10s %10s %12s %6s\n' program mapped_ms cpu_ms main_cpu_ms runs
printf '%-22s %10s %10s %12s %6s\n' "empty Qt (anchor)" "$em" "$ec" "$et" "$(wc -l <"$work/empty.txt")"
printf '%-22s %10s %10s %12s %6s\n' QuillonLiteInner "$lm" "$lc" "$lt" "$(wc -l <"$work/lite.txt")"
awk -v a="$lm" -v b="$em" -v c="$lc" -v d="$ec" -v e="$lt" -v f="$et" 'BEGIN { printf "ratio (median, lite / anchor): mapped %.2f, cpu %.2f, main thread cpu %.2f (goal: mapped within 1.5)\n", a / b, c / d, e / f }'
