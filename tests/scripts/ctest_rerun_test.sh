#!/usr/bin/env bash
# The test run's last line names every test that passed only on its rerun,
# and the run fails while one fails twice: a small project with a test that
# passes, one that fails the first time only, one that always fails, and one
# with a blank in its name that fails the first time only.
#   ctest_rerun_test.sh <scripts/ctest_rerun.sh>
set -uo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # <what> <condition...>
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

project() { # <folder> <with the test that always fails: 0/1>
    mkdir -p "$1"
    cat >"$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(rerun NONE)
enable_testing()
add_test(NAME steady COMMAND true)
# Fails the first time it runs, passes after: a marker file remembers the run.
add_test(NAME "once/flaky" COMMAND sh -c "test -e once || { touch once; exit 1; }")
add_test(NAME "twice flaky" COMMAND sh -c "test -e twice || { touch twice; exit 1; }")
if($2)
  add_test(NAME broken COMMAND false)
endif()
CMAKE
    cmake -S "$1" -B "$1/build" >/dev/null
}

project "$work/mixed" 1
(cd "$work/mixed/build" && bash "$runner" 2 2 >"$work/mixed.log" 2>&1)
status=$?
check "a test that fails twice fails the run" [ "$status" -ne 0 ]
last=$(tail -1 "$work/mixed.log")
check "the last line names the two that passed on the rerun: $last" \
    [ "$last" = "test: passed only on rerun (2): once/flaky, twice flaky" ]

project "$work/flaky" 0
(cd "$work/flaky/build" && bash "$runner" 2 2 >"$work/flaky.log" 2>&1)
status=$?
check "tests that pass on the rerun let the run pass" [ "$status" -eq 0 ]
check "and the run says so" grep -q "FLAKY" "$work/flaky.log"
last=$(tail -1 "$work/flaky.log")
check "the last line names them: $last" [ "$last" = "test: passed only on rerun (2): once/flaky, twice flaky" ]

# Arguments go to the first run; a clean run ends with "none".
(cd "$work/flaky/build" && bash "$runner" 2 2 -R steady >"$work/clean.log" 2>&1)
status=$?
check "a clean run passes" [ "$status" -eq 0 ]
last=$(tail -1 "$work/clean.log")
check "and ends with none: $last" [ "$last" = "test: passed only on rerun: none" ]

if [ "$failures" -ne 0 ]; then
    for log in "$work"/*.log; do
        echo "--- $log"
        cat "$log"
    done
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
