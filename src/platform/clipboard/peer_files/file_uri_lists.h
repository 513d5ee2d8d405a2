#pragma once

// Another program's file list on the clipboard to the host's CF_HDROP, by the
// desktop's file-list rules (platform/clipboard/file_uris.h), each refusal
// logged.
//
//   std::vector<std::string> refused;
//   std::optional<std::string> hdrop = platform::dropFilesFromFileList(platform::kUriListTarget, bytes, &refused);
//
// Safe on any thread.
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/file_uris.h"

namespace platform {

// Either form to a CF_HDROP block (wide DROPFILES); std::nullopt when no local
// file is left. target is kUriListTarget or kGnomeCopiedFilesTarget. Each
// refusal is logged too.
std::optional<std::string> dropFilesFromFileList(const std::string &target, const std::string &text,
                                                 std::vector<std::string> *refused);

} // namespace platform
