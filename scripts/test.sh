#!/usr/bin/env bash
# Builds the test tree with AddressSanitizer and UBSan and runs every test.
# Exits non-zero when a test fails. Extra arguments go to ctest (e.g. -L platform).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
# ccache hits across clones in other folders: paths below the root count as relative.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build="${QUILLON_TEST_BUILD_DIR:-$root/build/test}"
jobs="$(nproc)"
# Most tests spend most of their time waiting (for a program they started, a
# peer, a time-out): a full run keeps the cores less than half busy at one test
# per core. Twice as many tests at once as cores keeps them busy instead.
test_jobs="${QUILLON_TEST_JOBS:-$((2 * jobs))}"
export QT_QPA_PLATFORM=offscreen
asan_options="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
# Matching the Qt leaks against the suppressions symbolizes their stacks at the
# exit of every test process, a third of a second of CPU each. The first pass
# runs without symbols (leaks are still found; the suppressions match by
# library); failed tests then run again with symbolized reports.
export ASAN_OPTIONS="${ASAN_OPTIONS:-$asan_options:symbolize=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Qt and POCO keep process-lifetime singletons that LeakSanitizer would report.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}"

# Clang, not GCC: at the same sanitizers and levels the tests' translation
# units, gtest and gmock expansions mostly, take 40% less CPU to compile, the
# whole build a quarter less and the test run a seventh less. An earlier tree
# of another compiler is configured afresh: CMake would otherwise drop its
# cache and the options given here with it.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# The libraries and programs at -O0 like the tests' own sources: Clang's
# optimiser and code generation at -O1 are two thirds of a library batch's
# compile time. Measured on two cores from a cold cache: the libraries'
# objects take about 40% less CPU (the whole build about a fifth less), while
# the tests' CPU grows by about 4%, since their time goes to waiting, system
# calls and uninstrumented libraries. (The ThreadSanitizer tree keeps -Og:
# its runtime costs far more per unoptimised access.)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_BENCH=OFF \
  -DQUILLON_SANITIZE_OPT=-O0 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build" -j "$jobs"
cd "$build"
# The run, the failed tests again with symbolized reports, and a last line
# naming every test that passed only then.
QUILLON_RERUN_ASAN_OPTIONS="$asan_options" exec bash "$root/scripts/ctest_rerun.sh" "$test_jobs" "$jobs" "$@"
