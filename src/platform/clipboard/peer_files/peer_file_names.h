#pragma once

// The names a peer gives its files, checked before anything local is named
// after them. A descriptor's name is a relative Windows path ("docs\a.txt");
// each component becomes one local name, so every way out of the target folder
// is refused: "." and "..", roots and drives ("\x", "C:\x", "\\server\x"),
// separators a local name cannot hold ("/"), NUL and control characters, the
// characters Windows never puts in a name (< > : " | ? *), reserved device names
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension), and names
// too long for a local folder (NAME_MAX bytes of UTF-8) or for a descriptor.
//
//   std::string reason;
//   auto parts = platform::splitPeerFileName(u"docs\\a.txt", &reason);   // {"docs", "a.txt"}
//   if (!parts) LOG_WARN(...) << "refused: " << reason;
//
// Pure functions; safe on any thread.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The components in UTF-8, or std::nullopt with the reason in *reason.
std::optional<std::vector<std::string>> splitPeerFileName(const std::u16string &name, std::string *reason);

// One component (already split): empty when acceptable, else the reason.
std::string peerComponentProblem(const std::u16string &component);

} // namespace platform
