#pragma once

// One test of the executable run in a process of its own, for a test whose
// environment differs from the one the test main set for every test: the
// process starts with it, before any thread of its own, where changing it in
// this process would race the threads that read it
// (support/environment_guard.h).
//
//   TEST(Paths, DISABLED_PrependsInItsOwnProcess) { ... }   // runs only when asked for
//   TEST(Paths, Prepends) {
//       EXPECT_TRUE(quillon::test::passesInItsOwnProcess("Paths.DISABLED_PrependsInItsOwnProcess", {{"PATH", "/x"}}));
//   }
//
// The process is this executable with that one test; its output is given with
// a failure, and a test that skips there passes here. It is ended when it
// outlasts `limit`.
//
// A test that changes the environment itself (what it needs differs from test
// to test, or from case to case) does so in a process of its own where no other
// test has left a thread behind; the guard still fails it should a thread of
// its own run by then:
//
//   QUILLON_TEST_F_IN_ITS_OWN_PROCESS(LogArchiveTest, ASharedSysrootIsCollected) { ... EnvScope ... }
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillon::test {

// `changes`: a variable to set, or to unset (nullopt), in the process's
// environment beside this one's.
::testing::AssertionResult passesInItsOwnProcess(const std::string &test,
                                                 const std::map<std::string, std::optional<std::string>> &changes = {},
                                                 std::chrono::seconds limit = std::chrono::seconds(300));

} // namespace quillon::test

// TEST_F(fixture, name), run as the disabled fixture.DISABLED_name in a process
// of its own by the test fixture_InItsOwnProcess.name.
#define QUILLON_TEST_F_IN_ITS_OWN_PROCESS(fixture, name)                                                               \
    TEST(fixture##_InItsOwnProcess, name) {                                                                            \
        EXPECT_TRUE(::quillon::test::passesInItsOwnProcess(#fixture ".DISABLED_" #name));                              \
    }                                                                                                                  \
    TEST_F(fixture, DISABLED_##name)

// TEST(suite, name) run the same way, as suite.DISABLED_name by the test
// suite_InItsOwnProcess.name.
#define QUILLON_TEST_IN_ITS_OWN_PROCESS(suite, name)                                                                   \
    TEST(suite##_InItsOwnProcess, name) {                                                                              \
        EXPECT_TRUE(::quillon::test::passesInItsOwnProcess(#suite ".DISABLED_" #name));                                \
    }                                                                                                                  \
    TEST(suite, DISABLED_##name)
