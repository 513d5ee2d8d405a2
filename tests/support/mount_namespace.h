#pragma once

// Pieces of a test that see the file system otherwise than the rest of the
// process: run to their end on a thread of their own, in a mount namespace of
// that thread alone, private, so that nothing mounted there reaches another
// thread or process and everything goes with the thread. Needs the right to
// mount (root has it, as tests have in CI).
//
//   std::string why;
//   if (!quillon::test::inOwnMountNamespace(
//           [&] { return quillon::test::bindMount(copy, "/etc/group", false); }, [&] { ... }, &why)) {
//       GTEST_SKIP() << why;
//   }
#include <filesystem>
#include <functional>
#include <string>

namespace quillon::test {

// `mount` sets the namespace up and returns why it failed (empty: it did);
// then `piece` runs. False, with the reason and without running the piece,
// when the namespace cannot be made or `mount` fails.
bool inOwnMountNamespace(const std::function<std::string()> &mount, const std::function<void()> &piece,
                         std::string *why);

// `source` bound over `target` (a file over a file, a folder over a folder),
// read-only when asked; empty, or why it could not be.
std::string bindMount(const std::filesystem::path &source, const std::filesystem::path &target, bool readOnly);

// `piece` run where `folder` can be read but not written, as on a home
// mounted read-only: the folder bound read-only over itself.
bool whileReadOnly(const std::filesystem::path &folder, const std::function<void()> &piece, std::string *why);

} // namespace quillon::test
