#pragma once

// A program run to its end for what it prints, with an environment of the
// test's choosing.
//
//   platform::ChildEnvironment environment;
//   environment.set("DISPLAY", x.display());
//   int status = 0;
//   const std::string id = quillon::test::commandOutput({"dbus-uuidgen", "--get"}, environment, 10s, &status);
#include <chrono>
#include <string>
#include <vector>

#include "platform/child_environment.h"

namespace quillon::test {

// What the program (argv[0], looked up in PATH) wrote to its standard output
// (what it writes to its standard error is dropped). *status is its exit status, or -1 when
// it did not start, or did not end within the time given (it is killed then).
std::string commandOutput(const std::vector<std::string> &argv, platform::ChildEnvironment &environment,
                          std::chrono::milliseconds timeout, int *status = nullptr);

} // namespace quillon::test
