#!/usr/bin/env bash
# Times the CI command (.ci/run) from a cold start, as on a new two-core machine:
# a fresh clone, no compiler cache, two cores. Prints wall and CPU time of the
# build part and of the test part apart, and the machine's load around them, so
# that figures taken on a shared machine can be read for what they are.
#
#   scripts/ci-time.sh [options] [<commit>]     (default: HEAD of this repository)
#     --cores LIST   CPUs to pin to, as taskset -c takes them (default 0,1)
#     --warm         keep ccache on (default: CCACHE_DISABLE=1)
#     --keep         keep the clone and its build folder afterwards
#     --build-only   stop after the build part
#
# The build part is `.ci/run` with a ctest that runs nothing: setup, configure
# and build. The test part is `.ci/run` again, whose build is then a no-op.
# Extra load on the chosen cores (other builds on the machine) inflates the wall
# times; user and system CPU time are much less affected.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cores=0,1
warm=0
keep=0
build_only=0
commit=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --warm) warm=1; shift ;;
    --keep) keep=1; shift ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) commit="$1"; shift ;;
  esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/ci-time.XXXXXX")"
cleanup() {
  [ -n "${sampler:-}" ] && kill "$sampler" 2>/dev/null || true
  if [ "$keep" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work"; fi
}
trap cleanup EXIT

git clone -q --no-hardlinks "$root" "$work/src"
git -C "$work/src" checkout -q "$(git -C "$root" rev-parse "$commit")"
rev="$(git -C "$work/src" rev-parse --short HEAD)"

if [ "$warm" -eq 0 ]; then export CCACHE_DISABLE=1; fi
export QUILLON_TEST_BUILD_DIR="$work/src/build/test"

# One load sample every 10 s for the whole run: the mean shows how much of the
# machine the measured run had to share.
(while :; do cut -d' ' -f1 /proc/loadavg >>"$work/load"; sleep 10; done) &
sampler=$!

# phase <name> <command...>: runs the command pinned to the chosen cores and
# records wall, user and system seconds and the load around it.
phase() {
  local name="$1"; shift
  local before after status=0
  before="$(cut -d' ' -f1-3 /proc/loadavg)"
  /usr/bin/time -f '%e %U %S' -o "$work/$name.time" \
    taskset -c "$cores" "$@" >"$work/$name.log" 2>&1 || status=$?
  after="$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$before|$after" >"$work/$name.load"
  if [ "$status" -ne 0 ]; then
    echo "ci-time: the $name part failed (exit $status); last lines of its log:" >&2
    tail -n 30 "$work/$name.log" >&2
  fi
  return 0
}

# The build part stops where the tests would start: a ctest first on PATH that
# does nothing. This works for any commit, whatever its .ci/run passes on.
mkdir -p "$work/no-ctest"
printf '#!/bin/sh\nexit 0\n' >"$work/no-ctest/ctest"
chmod +x "$work/no-ctest/ctest"
phase build env PATH="$work/no-ctest:$PATH" bash "$work/src/.ci/run"
if [ "$build_only" -eq 0 ]; then
  phase test bash "$work/src/.ci/run"
fi
kill "$sampler" 2>/dev/null || true
sampler=""

fmt() { awk -v s="$1" 'BEGIN { printf "%d:%02d", int(s / 60), int(s % 60) }'; }
report() {
  local name="$1" wall user sys
  [ -f "$work/$name.time" ] || return 0
  read -r wall user sys <"$work/$name.time"
  printf '%-6s wall %6s  cpu %6s (user %s, sys %s)  load before %s, after %s\n' "$name" "$(fmt "$wall")" \
    "$(fmt "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")" "$(fmt "$user")" "$(fmt "$sys")" \
    "$(cut -d'|' -f1 "$work/$name.load")" "$(cut -d'|' -f2 "$work/$name.load")"
}

echo "ci-time: commit $rev, cores $cores ($(taskset -c "$cores" nproc) seen by the build), ccache $([ "$warm" -eq 1 ] && echo on || echo off)"
report build
report test
if [ -f "$work/test.time" ]; then
  read -r bw bu bs <"$work/build.time"
  read -r tw tu ts <"$work/test.time"
  printf '%-6s wall %6s  cpu %6s\n' total "$(fmt "$(awk -v a="$bw" -v b="$tw" 'BEGIN { print a + b }')")" \
    "$(fmt "$(awk -v a="$bu" -v b="$bs" -v c="$tu" -v d="$ts" 'BEGIN { print a + b + c + d }')")"
  grep -E 'tests passed|tests failed|Total Test time|\*\*\*(Failed|Timeout|Exception)|FLAKY' "$work/test.log" || true
fi
awk '{ s += $1; if ($1 > m) m = $1 } END { if (NR) printf "machine load (1-min average, every 10 s): mean %.1f, peak %.1f over %d samples, on %d cores\n", s / NR, m, NR, '"$(getconf _NPROCESSORS_ONLN)"' }' "$work/load"
