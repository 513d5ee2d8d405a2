#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (QUILLON_FUZZ=ON) and runs
# each for the given number of seconds, starting from a copy of its seed
# corpus. A crash stops with the target's reproducer file named in its output.
#   scripts/fuzz.sh [seconds per target, default 60] [target name ...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${QUILLON_FUZZ_BUILD:-$root/build/fuzz}"

"$root/scripts/setup.sh" --fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi
cmake --build "$build" -j"${QUILLON_FUZZ_JOBS:-3}" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}"
export QT_QPA_PLATFORM=offscreen
failed=0
for target in "${targets[@]}"; do
  work="$build/fuzz/work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -n "$root/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=262144 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log.txt" 2>&1; then
    echo "fuzz: $target FAILED, see $work/log.txt and $work/artifacts/"
    failed=1
  fi
done
exit $failed
