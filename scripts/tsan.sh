#!/usr/bin/env bash
# Builds the clipboard's tests with ThreadSanitizer in a tree of their own
# (build/tsan), runs them and lists the races found in our code, grouped by
# where they happen. Every process writes its reports to a file (the programs
# that the end-to-end tests start too), so a report is never lost in a test's
# output. First a self-check: a lock-order inversion, a thread leak and a race,
# each in a small program of ours (tests/scripts/tsan_check.cpp), must be
# reported in our code with the options and suppressions below, or the step
# cannot be trusted. Exits 1 when a report remains, 2 when a test failed, 3
# when the self-check failed.
#
#   scripts/tsan.sh                  build, run every clipboard test, summarise
#   scripts/tsan.sh --no-e2e         without the end-to-end tests (no programs built)
#   scripts/tsan.sh --summary-only   summarise the reports of the last run again
#   QUILLON_TSAN_JOBS=2 scripts/tsan.sh    build and test jobs (default: cores)
#
# Qt is not instrumented: our posting helpers mark their hand-offs
# (src/base/tsan_annotations.h); scripts/tsan.supp names the uninstrumented
# libraries whose own calls go unchecked, each with its reason.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLON_TSAN_BUILD_DIR:-$root/build/tsan}"
reports="$build/tsan-reports"
jobs="${QUILLON_TSAN_JOBS:-$(nproc)}"

e2e=1
summary_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-e2e) e2e=0; shift ;;
    --summary-only) summary_only=1; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "tsan: unknown argument $1" >&2; exit 64 ;;
  esac
done

# The task threads and the job pool carry the clipboard's background work:
# their own tests run too, and those of the log and its capture in the tests.
targets=(tsan_check base_multitask_tests base_log_tests platform_tests platform_clipboard_x11_tests
         platform_clipboard_peer_files_tests platform_clipboard_peer_files_engine_tests
         modules_coreapp_control_model_clipboard_tests zq_lite_clipboard_tests)
labels='base_multitask|base_log|platform|platform_clipboard_x11|platform_clipboard_peer_files'
labels="$labels|modules_coreapp_control_model_clipboard|zq_lite_clipboard"
if [ "$e2e" -eq 1 ]; then
  targets+=(e2e_clipboard_tests)
  labels="$labels|e2e_clipboard"
fi

status=0
if [ "$summary_only" -eq 0 ]; then
  bash "$root/scripts/setup.sh"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  TIMEFORMAT='tsan: %0R s wall, %0U s user, %0S s system'
  echo "tsan: build"
  time {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=thread -DQUILLON_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  }
  export QT_QPA_PLATFORM=offscreen
  # exitcode=0: a test fails for what it checks, and the races are read from
  # the reports afterwards. die_after_fork=0: the tests start programs from
  # threaded processes, and the child only calls exec. No
  # ignore_noninstrumented_modules: this sanitizer counts our own programs
  # among the uninstrumented modules, so every call of ours it intercepts
  # would go unchecked (every lock-order inversion, every race through memcpy
  # or memset); scripts/tsan.supp names the libraries to leave unchecked
  # instead.
  options="suppressions=$root/scripts/tsan.supp:exitcode=0:halt_on_error=0"
  options="$options:second_deadlock_stack=1:die_after_fork=0:history_size=4${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

  echo "tsan: self-check"
  for check in "inversion:lock-order-inversion (potential deadlock)" "leak:thread leak" "race:data race"; do
    mode=${check%%:*}
    kind=${check#*:}
    folder="$build/tsan-self-check/$mode"
    rm -rf "$folder" "$folder.txt"
    mkdir -p "$folder"
    if ! TSAN_OPTIONS="log_path=$folder/tsan:$options" "$build/bin/tsan_check" "$mode" >/dev/null ||
       ! python3 "$root/scripts/tsan_reports.py" --expect-ours "$kind" "$root" "$folder" >"$folder.txt"; then
      cat "$folder.txt" 2>/dev/null || true
      echo "tsan: self-check failed: a $kind in our code (tsan_check $mode) was not reported as ours" >&2
      exit 3
    fi
  done

  rm -rf "$reports"
  mkdir -p "$reports"
  export TSAN_OPTIONS="log_path=$reports/tsan:$options"
  echo "tsan: tests (labels $labels)"
  time {
    # As in the sanitizer suite, a test that failed is run once more and the
    # last line names every test that passed only then.
    (cd "$build" && QUILLON_TEST_TIMEOUT=1800 bash "$root/scripts/ctest_rerun.sh" "$jobs" 1 -L "^($labels)\$") || status=2
  }
fi

summary=0
python3 "$root/scripts/tsan_reports.py" "$root" "$reports" || summary=$?
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
exit "$summary"
