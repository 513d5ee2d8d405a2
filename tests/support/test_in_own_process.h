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
// a failure. It is ended when it outlasts `limit`.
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
