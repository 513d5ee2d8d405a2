#pragma once

// The desktop's sign-in start entry of a program: the file
// $XDG_CONFIG_HOME/autostart/<name>.desktop, a desktop entry whose Exec line
// the session runs when the person signs in.
//
//   std::string error;
//   platform::autostart::write("QuillonLite", "QuillonLite", "/usr/bin/QuillonLiteInner", {"--auto-run"}, error);
//   bool on = platform::autostart::isEnabled("QuillonLite");
//
// Every call reads the environment afresh; any thread, but one writer at a time.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::autostart {

// The entry's path; empty when the name is not a plain file name (letters,
// digits, '-', '_', '.') or there is no configuration folder (no home).
std::filesystem::path entryPath(std::string_view name);

// True when the entry exists, reads as a desktop entry, is not hidden or
// switched off, and has a non-empty Exec line.
bool isEnabled(std::string_view name);

// The Exec value for a program and its arguments: each quoted and escaped as
// the desktop entry rules ask, '%' doubled.
std::string execLine(const std::filesystem::path &program, const std::vector<std::string> &arguments);

// Writes the entry in one step (folders created). False with the reason, and
// the entry left as it was, when it cannot: also for a program path, name or
// argument that is not UTF-8 text (or a path Qt decoded from such bytes,
// with replacement characters), since desktops skip such an entry.
bool write(std::string_view name, const std::string &displayName, const std::filesystem::path &program,
           const std::vector<std::string> &arguments, std::string &error);

// Removes the entry; an entry that is not there counts as removed. False with the reason.
bool remove(std::string_view name, std::string &error);

} // namespace platform::autostart
