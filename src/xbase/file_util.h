#pragma once

// File system helpers of the base library on UTF-16 paths. They never log or
// throw; failure is a false, -1, empty or null result.
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>

namespace xbase {

// With isDirectory set, true only for a directory.
bool pathExists(const std::u16string &path, bool isDirectory = false);
// The file's size, -1 when nothing is found.
int64_t queryFileSize(const std::u16string &path);
// A C stream in the given fopen mode; null on failure.
FILE *openFile(const std::u16string &path, const char *mode);
// True for a null stream or a clean close.
bool closeFile(FILE *stream);
// Reads exactly `size` bytes from the start; `size` on success, else -1.
int64_t readFile(const std::u16string &path, void *buffer, int64_t size);
bool readFileToString(const std::u16string &path, std::string &content);
// Creates or truncates the file; the byte count when all were written, else -1.
int64_t writeFile(const std::u16string &path, const std::string &content);
int64_t writeFile(const std::u16string &path, const void *data, int64_t size);
// Overwrites an existing target; false when either path is longer than 259 characters.
bool copyFile(const std::u16string &source, const std::u16string &target);
bool deleteFile(const std::u16string &path);
// True when the directory exists afterwards; every missing parent is created,
// and a file in the way gives false.
bool createDirectory(const std::u16string &path);
bool createDirectoryWithShell(const std::u16string &path);
// Removes the directory and what it holds; what cannot be removed stays.
void deleteDirectoryTree(const std::u16string &directory);
// True when the path does not exist afterwards; false for a file.
bool deleteDirectoryWithShell(const std::u16string &directory);
// Entry names, "." and ".." included; empty for an empty path or a missing directory.
std::list<std::u16string> listDirectory(const std::u16string &directory);
// The current directory followed by a separator.
bool getCurrentDirectory(std::u16string &directory);

} // namespace xbase
