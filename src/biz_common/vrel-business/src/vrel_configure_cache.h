#pragma once

#include <optional>
#include <string>

// The configure version cache: the last configuration documents the server
// sent, with their versions, per user and name, in "configures_info.ini" of the
// user's local application data folder. The file is shared with other
// processes of the product, so every access goes through the locked INI path.
// Layout: section "<name>-<user id>" with the keys "value" and "version".
class ConfigureVersionCache {
public:
    struct Entry {
        std::string value;
        std::string version;
    };

    static ConfigureVersionCache &instance();

    // The product's file in the local application data folder.
    ConfigureVersionCache() = default;
    // Another file (tools and tests).
    explicit ConfigureVersionCache(std::u16string path) : path_(std::move(path)) {}

    // Nothing for an empty user id or when the cached value is not a JSON
    // object with at least one member.
    std::optional<Entry> get(const std::string &userId, const std::string &name) const;
    // Writes value then version; refused (false) for an empty user id, a value
    // that is not a JSON object with at least one member, or names that would
    // break the file's section syntax.
    bool put(const std::string &userId, const std::string &name, const std::string &value,
             const std::string &version) const;

    std::u16string path() const;
    static bool isStorable(const std::string &value);

private:
    std::u16string path_;
};
