#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Who may read what writeFileAtomically writes. An ordinary file keeps the
// mode of the file it replaces, and a new one is made as any program makes
// one (0666 less the umask, so a person who asked for private files gets
// them). A file the program later reads back as its own (readOwnFile: what it
// starts) is made the same way but never writable by group or others, so it
// passes that check under umask 002 or 000 too. A secret (a PIN record, a key,
// a token) is 0600 whatever the umask and whatever the replaced file allowed.
enum class FileAccess { Ordinary, Own, Secret };

// Replaces the file's content in one step: the bytes go to a temporary file in
// the same folder, are flushed, and the temporary file is renamed over the
// target. Readers see the old or the new content, never a partial one. On
// failure the target is untouched and errno is returned (0 on success).
int writeFileAtomically(const std::filesystem::path &file, std::string_view bytes,
                        FileAccess access = FileAccess::Ordinary);

// Reads a whole file. Returns false (errno in *err when given) when it cannot be read.
bool readWholeFile(const std::filesystem::path &file, std::string &out, int *err = nullptr);

// Reads a whole file that only this user could have written: a regular file
// (not a link) of this user's that neither group nor others can write. For
// files whose content the program acts on as its own (what it starts). False
// with the reason when the file is missing, unreadable or refused.
bool readOwnFile(const std::filesystem::path &file, std::string &out, std::string *reason);

} // namespace platform
