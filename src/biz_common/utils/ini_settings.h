#pragma once

#include <string>
#include <vector>

// Accessor for one INI file. Every operation opens the file afresh, so nothing
// of its content is cached and other processes' changes are always seen.
//
// Two families of operations that are never mixed on one file:
// - the plain operations follow the platform's private-profile rules
//   (case-insensitive names, trimmed values, quotes removed, 1,024-character reads);
// - the locked operations (getValueByGroupFile, setValueByGroupFile) use a
//   strict byte grammar and serialise whole read-modify-writes across
//   processes, for files that several processes of the system share.
class IniSettings {
public:
    IniSettings(std::u16string path, std::u16string section);
    explicit IniSettings(std::u16string path);

    IniSettings(const IniSettings &) = delete;
    IniSettings &operator=(const IniSettings &) = delete;

    // Plain operations.
    std::u16string getValueByGroup(const std::u16string &section, const std::u16string &key);
    int getValueByGroup(const std::u16string &section, const std::u16string &key, int defaultValue);
    std::u16string getValue(const std::u16string &key);
    int getValue(const std::u16string &key, int defaultValue);
    void setValueByGroup(const std::u16string &section, const std::u16string &key, const std::u16string &value);
    void setValueByGroup(const std::u16string &section, const std::u16string &key, int value);
    void setValue(const std::u16string &key, const std::u16string &value);
    void setValue(const std::u16string &key, int value);
    void deleteKeyByGroup(const std::u16string &section, const std::u16string &key);
    void deleteKey(const std::u16string &key);
    std::vector<std::u16string> getKeysByGroup(const std::u16string &section);
    std::vector<std::u16string> getKeys();
    bool hasGroup(const std::u16string &section);
    static std::vector<std::u16string> getSections(const std::u16string &path);

    // Locked operations. The read answers an empty text when the file, the
    // section or the key is missing. The write holds one exclusive lock, shared
    // by every process, from reading the file until the new content has replaced
    // it, so concurrent writers never lose each other's entries.
    std::u16string getValueByGroupFile(const std::u16string &section, const std::u16string &key);
    bool setValueByGroupFile(const std::u16string &section, const std::u16string &key, const std::u16string &value);

    const std::u16string &path() const { return path_; }
    const std::u16string &section() const { return section_; }

private:
    void ensureFolder();
    // The file name must stay inside its own folder; a path that does not is
    // refused by the locked operations.
    bool passesPathAudit(bool forWrite) const;

    bool folderEnsured_ = false;
    std::u16string path_;
    std::u16string section_;
};
