#pragma once

// The desktop's forms of a list of files: "text/uri-list" (one URI a line,
// CR LF, "#" comments) and "x-special/gnome-copied-files" (the GNOME and KDE
// file managers' "copy" or "cut" line, then one URI a line), as other programs
// offer them on the clipboard and in a drag. Only local files are taken: a URI
// that is not "file://" on this host or not UTF-8, a path that is not absolute,
// holds a NUL or has an element that is not a name (empty, "." or "..") is
// refused with its reason, the others still count. A folder written with a
// trailing "/" is that folder, named without it. A path whose escaped bytes
// are not UTF-8 keeps them (platform/local_names.h).
//
//   platform::FileUriParse parsed = platform::parseUriList(bytes);
//   for (const auto &r : parsed.refused) log(r);
//   std::string hdrop = platform::encodeDropFiles(parsed.paths);
//
//   std::string offered = platform::uriListFromPaths(mount->topLevelPaths());
//
// Pure functions; safe on any thread.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

inline constexpr char kUriListTarget[] = "text/uri-list";
inline constexpr char kGnomeCopiedFilesTarget[] = "x-special/gnome-copied-files";

struct FileUriParse {
    std::vector<std::u16string> paths; // for DROPFILES
    std::vector<std::string> refused;  // "<uri>: <reason>", the URI cut to 200 bytes
};

FileUriParse parseUriList(const std::string &text);
FileUriParse parseGnomeCopiedFiles(const std::string &text);

// Absolute local paths to the two forms.
std::string uriListFromPaths(const std::vector<std::filesystem::path> &paths);
std::string gnomeCopiedFilesFromPaths(const std::vector<std::filesystem::path> &paths);

} // namespace platform
