#!/usr/bin/env bash
# Runs ctest in the current build folder, then the tests that failed once
# more, and ends with the line naming every test that passed only on that
# second run: a test that fails under load is a fault to find, and its name
# must not scroll away with the rest of the run's output.
#   ctest_rerun.sh <jobs> <rerun jobs> [ctest arguments...]
# The exit status is the first run's when it passed, else the second run's.
# QUILLON_RERUN_ASAN_OPTIONS, when set, is ASAN_OPTIONS for the second run
# (scripts/test.sh asks for symbolized reports there). QUILLON_TEST_TIMEOUT is
# the seconds a test may take (600 unless set); a test's own TIMEOUT property
# still holds for it.
set -uo pipefail
jobs=$1
rerun_jobs=$2
shift 2
logs=Testing/Temporary
status=0
timeout=${QUILLON_TEST_TIMEOUT:-600}
# Half a minute before the runner kills a test that ran out of time, the test's
# own watchdog prints where every thread waits (tests/support/hang_watchdog.h).
export QUILLON_TEST_HANG_LIMIT_S=$((timeout - 30))
ctest --output-on-failure -j "$jobs" --timeout "$timeout" "$@" || status=$?
flaky=()
if [ "$status" -ne 0 ]; then
    # A test that fails under the load of the full parallel run and passes alone
    # is reported as flaky; one that fails again fails the run.
    echo "test: the failed tests again, with symbolized reports"
    rerun_log=$(mktemp "$logs/rerun.XXXXXX")
    rerun_env=()
    [ -z "${QUILLON_RERUN_ASAN_OPTIONS:-}" ] || rerun_env=(env ASAN_OPTIONS="$QUILLON_RERUN_ASAN_OPTIONS")
    "${rerun_env[@]}" ctest --rerun-failed --output-on-failure -j "$rerun_jobs" --timeout "$timeout" | tee "$rerun_log"
    status=${PIPESTATUS[0]}
    # ctest's result lines: "  1/3 Test  #7: name ....................   Passed    0.02 sec".
    while IFS= read -r name; do
        flaky+=("$name")
    done < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \(.*[^ .]\) \.*  *Passed  *[0-9].*/\1/p' "$rerun_log" | sort -u)
    rm -f "$rerun_log"
    if [ "$status" -eq 0 ]; then
        echo "test: FLAKY - the tests above failed in the full run and passed when run again"
    fi
fi
if [ "${#flaky[@]}" -eq 0 ]; then
    echo "test: passed only on rerun: none"
else
    joined=$(printf '%s, ' "${flaky[@]}")
    echo "test: passed only on rerun (${#flaky[@]}): ${joined%, }"
fi
exit "$status"
