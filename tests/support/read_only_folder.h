#pragma once

// Runs a piece of a test where a folder can be read but not written, as on a
// home mounted read-only. Tests run as root in CI, where taking write bits
// away stops nothing: there the folder is bound read-only in a mount
// namespace of a thread of its own, which ends (and the mount with it) when
// the piece returns, so nothing outlives the test and no other thread sees
// it. Another user gets the folder's and its files' write bits taken away for
// the while instead.
//
//   std::string why;
//   if (!quillon::test::whileReadOnly(folder, [&] { ... }, &why)) GTEST_SKIP() << why;
#include <filesystem>
#include <functional>
#include <string>

namespace quillon::test {

// Runs `piece` to its end, on another thread, with `folder` read-only. False,
// with the reason and without running it, when the folder cannot be made so
// (root without the right to mount).
bool whileReadOnly(const std::filesystem::path &folder, const std::function<void()> &piece, std::string *why);

} // namespace quillon::test
