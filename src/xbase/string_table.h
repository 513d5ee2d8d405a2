#pragma once

// The display-text table: keys to UI texts, filled from a UTF-8 file of
// key=value lines. With no file loaded every lookup returns its key, which the
// callers then show as it is.
//
// Lookups take no lock: a load must not run while any lookup does.

#include <filesystem>
#include <map>
#include <string>

class StringTable {
public:
    using Map = std::map<std::u16string, std::u16string>;

    // The process-wide table, created empty on first use.
    static Map &instance();

    // Empty for an empty key, the key itself when there is no entry, else the
    // entry's text with the two-character sequences \r and \n expanded.
    static std::u16string getString(const Map &table, const std::u16string &key);
    static std::u16string getString(const std::u16string &key) { return getString(instance(), key); }

    // Replaces the whole table with the file's entries; false when the file
    // cannot be opened (the table is then empty).
    static bool load(const std::filesystem::path &file);
};
