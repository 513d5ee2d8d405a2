#pragma once

// Paths, path guards and file facts of the business utilities. Local paths are
// POSIX paths; text that names a path is UTF-16 at this boundary and UTF-8 in
// the path. The guards keep a name or relative path received from outside (the
// remote peer, a copied folder, a settings file name) inside a chosen base
// folder. Nothing here throws: failures are logged (module "Global") and give an
// empty path or string, 0 or false. Text crosses to a local path and back in the
// local-name form (platform/local_names.h), so every local name keeps its bytes.
// The guards refuse a name or path longer than the file system takes (in bytes
// of its local form) before they look at its characters.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/local_names.h"
#include "platform/sysroot.h"

// An empty path when the text cannot be made into one (also when it is longer
// than a local path can be).
std::filesystem::path makePath(const std::u16string &text);
// The absolute, lexically normal form (relative to the current folder). Links
// are not resolved and the path need not exist.
std::filesystem::path getCanonicalPath(const std::filesystem::path &path);

// One plain file name: refuses empty, "." and "..", separators, drive and device
// prefixes, ":" and the characters < > " | ? * and below 0x20, and reserved
// device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an extension),
// and a name longer than a local name can be.
bool isSafeFileName(const std::u16string &name);
// A relative path as a peer writes it (backslash or slash between elements),
// folded: "." is dropped and ".." takes back the element before it. False
// (components cleared) when the path is empty, rooted, of a drive or device
// form, has an empty element (such as a trailing separator) or an element that
// isSafeFileName refuses, folds to nothing, climbs above its start, or is longer
// than a local path can be.
bool foldRelativePath(const std::u16string &relative, std::vector<std::u16string> &components);
// A path that names something below a base folder: foldRelativePath accepts it.
bool isSafeRelativePath(const std::filesystem::path &path);
// True when the candidate is the base or lies below it, compared element by
// element and case-sensitively after resolving links, so a link inside the base
// that points elsewhere does not count as inside.
bool isPathUnderBase(const std::filesystem::path &base, const std::filesystem::path &candidate);
// base joined with the folded elements of relative when the relative path is
// safe and the result stays under the base; otherwise false with an empty result.
bool safeJoinPath(const std::filesystem::path &base, const std::filesystem::path &relative,
                  std::filesystem::path &result);

// Paths on the peer's side keep Windows rules and stay text here: they are
// never opened locally, only sent back to the peer or split into names that a
// local folder may receive.
//
// base and name joined with one backslash; a separator already ending base is
// kept, an empty base gives name alone.
std::u16string joinPeerPath(const std::u16string &base, const std::u16string &name);
// A path with a root name but no root directory gains the root directory: a bare
// drive D: becomes D:\ (the drive's root, not the peer's current folder on it),
// D:dir becomes D:\dir and a bare server \\host becomes \\host\ as well.
// Anything else is returned unchanged.
std::u16string rootedPeerPath(const std::u16string &path);
// Splits a relative path written by the peer on backslash and slash. False
// (components cleared) when it is empty, rooted, has an empty component or a
// component that isSafeFileName refuses, so joining the components below a
// local folder cannot leave that folder, or when it is longer than a local path
// can be.
bool splitPeerRelativePath(const std::u16string &relative, std::vector<std::u16string> &components);

// What a received file or folder is saved as beside things of the same name:
// wanted itself when nothing there has that name (not even a dangling link),
// else the first free "name (1)", "name (2)" ... A file's number goes before
// its extension ("a (1).txt"), a folder's after its whole name ("a.b (1)").
// Where the name would grow beyond what the file system takes, the stem is cut
// (between characters) to make room and the extension kept; a wanted name that
// is itself too long is cut the same way before a number is tried. Empty when
// none of the first 9999 is free.
std::filesystem::path freeSiblingName(const std::filesystem::path &wanted, bool folder);
// stem, number and extension joined into a name of at most maxBytes: the stem
// gives way first, cut between characters (a UTF-8 sequence stays whole, a byte
// that is not UTF-8 is a character of its own); when not one character of it
// fits beside the extension, the name and its extension give way together.
std::string fittedName(const std::string &stem, const std::string &number, const std::string &extension,
                       size_t maxBytes = platform::kMaxLocalNameBytes);

// Every regular file below root (".lnk" files excepted), with its path relative
// to root, until the callback returns false. Links to folders are not entered,
// and a link to a file is reported only when its target lies inside the tree.
using FileVisitor = std::function<bool(const std::filesystem::path &file, const std::filesystem::path &relative)>;
void getAllFiles(const std::u16string &root, const FileVisitor &callback);

// Following links; 0 (with an error line) when the size cannot be read.
uint64_t getFileSize(const std::filesystem::path &path);
// Whole seconds since 1601-01-01 UTC; 0 (without a log line) when unreadable.
int64_t getFileLastWriteTime(const std::filesystem::path &path);
// 32 lower-case hexadecimal digits; empty when the file cannot be opened.
std::string calculateFileMD5(const std::u16string &file);

// The folder of the simulated host; empty with an error line on failure.
std::u16string getKnownFolderPath(platform::KnownFolder folder);
// "Download" beside the folder of the executable's folder, or "." when the
// executable's path cannot be read.
std::filesystem::path getDefaultDownloadPath();

namespace utils_detail {
std::filesystem::path downloadPathForExecutable(const std::filesystem::path &executable);
} // namespace utils_detail
