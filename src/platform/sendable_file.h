#pragma once

// Whether a local file can be offered to the peer, found out without ever
// waiting on it. Only a regular file whose size tells its contents, or a
// folder, can go: a FIFO would hold its opener until a writer comes (for
// ever), a device or socket has no contents to send whole, and a file the
// kernel makes up as it is read (/proc, /sys) says nothing true with its size.
// Such a file is looked at (lstat, or stat for a link the user chose) and
// refused before anything opens it, since opening a device can act on it; what
// passes is opened without waiting and checked again, in case it was replaced
// in between.
//
//   const platform::SendableCheck check = platform::checkSendable(path, /*followLink=*/false);
//   if (!check.facts) { log(check.refusal); }
//
//   const int fd = platform::openRegularFile(path); // reading what was offered
//
// Pure functions of the file system; safe on any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell_formats.h"

namespace platform {

struct SendableCheck {
    std::optional<FileFacts> facts; // set when the file or folder can go
    int error = 0;                  // errno of a look that failed; 0 when refused for what it is
    std::string refusal;            // why it cannot go, for the log
};

SendableCheck checkSendable(const std::filesystem::path &path, bool followLink);

// A regular file opened for reading without waiting on it (what a link leads
// to), or -1 with errno set: EINVAL for anything but a regular file.
int openRegularFile(const std::filesystem::path &path);

} // namespace platform
