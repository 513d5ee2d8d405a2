#include "biz_common/utils/ini_settings.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "xbase/file_util.h"
#include "xbase/path_util.h"

namespace {

// Header and entry recognition of the locked operations' grammar.
bool isHeader(std::string_view line) {
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

std::string_view headerName(std::string_view line) {
    return line.substr(1, line.size() - 2);
}

// Every CR becomes LF, so CR, LF and CR LF all end a line (CR LF leaves an
// empty line behind). A final line break adds no empty line after the last one.
std::vector<std::string_view> splitLines(std::string &text) {
    for (char &c : text) {
        if (c == '\r') {
            c = '\n';
        }
    }
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return lines;
}

std::string findValue(std::string &content, const std::string &section, const std::string &key) {
    bool inSection = false;
    for (std::string_view line : splitLines(content)) {
        if (isHeader(line)) {
            inSection = headerName(line) == section;
            continue;
        }
        if (!inSection) {
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string_view::npos && line.substr(0, eq) == key) {
            return std::string(line.substr(eq + 1));
        }
    }
    return {};
}

std::string withValue(std::string &content, const std::string &section, const std::string &key,
                      const std::string &value) {
    const std::vector<std::string_view> lines = splitLines(content);
    const std::string entry = key + "=" + value;
    std::vector<std::string_view> out;
    out.reserve(lines.size() + 2);
    bool found = false;
    bool replaced = false;
    size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = lines[i];
        if (!(isHeader(line) && headerName(line) == section)) {
            out.push_back(line);
            ++i;
            continue;
        }
        out.push_back(line);
        found = true;
        ++i;
        // The writer ends a section at any line that begins with "[", even one
        // that is not a complete header.
        for (; i < lines.size() && !(!lines[i].empty() && lines[i].front() == '['); ++i) {
            size_t eq = lines[i].find('=');
            if (eq != std::string_view::npos && lines[i].substr(0, eq) == key) {
                out.push_back(entry);
                replaced = true;
            } else {
                out.push_back(lines[i]);
            }
        }
        if (!replaced) {
            out.push_back(entry);
            replaced = true;
        }
    }
    const std::string header = "[" + section + "]";
    if (!found) {
        out.push_back(header);
        out.push_back(entry);
    }
    std::string joined;
    for (size_t n = 0; n < out.size(); ++n) {
        if (n > 0) {
            joined += '\n';
        }
        joined.append(out[n]);
    }
    return joined;
}

} // namespace

IniSettings::IniSettings(std::u16string path, std::u16string section)
    : path_(std::move(path)), section_(std::move(section)) {}

IniSettings::IniSettings(std::u16string path) : path_(std::move(path)) {}

void IniSettings::ensureFolder() {
    if (folderEnsured_) {
        return;
    }
    // Tried once per object; a failure shows up in the operation that follows.
    folderEnsured_ = true;
    std::u16string folder;
    if (xbase::getPathDirectory(path_, folder)) {
        xbase::createDirectory(folder);
    }
}

bool IniSettings::passesPathAudit(bool forWrite) const {
    const std::filesystem::path path = makePath(path_);
    const std::filesystem::path parent = getCanonicalPath(path.parent_path());
    std::filesystem::path joined;
    const bool safe = !parent.empty() && safeJoinPath(parent, path.filename(), joined);
    if (!safe) {
        WLOG_WARN(LogModule::Global) << (forWrite
                                             ? u"[SEC_AUDIT][ini_settings] suspicious ini write path detected, path="
                                             : u"[SEC_AUDIT][ini_settings] suspicious ini read path detected, path=")
                                     << path_;
    }
    return safe;
}

namespace {

// The lock that serialises the locked operations of every process on one file.
// It lives in a file of its own beside the INI file: the INI file itself is
// replaced by a rename on every write, so a lock on it would not outlive the write.
std::filesystem::path lockPathFor(const std::filesystem::path &file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
}

} // namespace

std::u16string IniSettings::getValueByGroupFile(const std::u16string &section, const std::u16string &key) {
    ensureFolder();
    if (!xbase::pathExists(path_)) {
        return {};
    }
    const std::filesystem::path path = makePath(path_);
    if (!passesPathAudit(false)) {
        return {};
    }
    std::string content;
    {
        platform::FileLock lock(lockPathFor(path), platform::FileLock::Mode::Exclusive);
        if (!lock.locked()) {
            LOG_ERROR(LogModule::Global) << "getValueByGroupFile: LockFileEx failed: " << lock.error();
            return {};
        }
        int err = 0;
        if (!platform::readWholeFile(path, content, &err)) {
            // Removed while waiting for the lock: the same as absent.
            if (err != ENOENT) {
                LOG_ERROR(LogModule::Global) << "getValueByGroupFile: ReadFile failed: " << err;
            }
            return {};
        }
    }
    return towstring(findValue(content, tostring(section), tostring(key)));
}

bool IniSettings::setValueByGroupFile(const std::u16string &section, const std::u16string &key,
                                      const std::u16string &value) {
    const std::string utf8Section = tostring(section);
    const std::string utf8Key = tostring(key);
    const std::string utf8Value = tostring(value);
    // The grammar has no escape: a line break would end the entry and let the
    // rest of the text add sections and keys of its own.
    for (const std::string *text : {&utf8Section, &utf8Key, &utf8Value}) {
        if (text->find_first_of("\r\n") != std::string::npos) {
            LOG_ERROR(LogModule::Global) << "setValueByGroupFile: line break in "
                                         << (text == &utf8Value ? "value" : "section or key") << " refused";
            platform::setLastError(platform::error::kInvalidParameter);
            return false;
        }
    }
    ensureFolder();
    if (!passesPathAudit(true)) {
        return false;
    }
    const std::filesystem::path path = makePath(path_);
    // Held from the read until the new content is in place, so a concurrent
    // writer always starts from this write's result.
    platform::FileLock lock(lockPathFor(path), platform::FileLock::Mode::Exclusive);
    if (!lock.locked()) {
        LOG_ERROR(LogModule::Global) << "setValueByGroupFile: LockFileEx failed: " << lock.error();
        return false;
    }
    std::string content;
    int err = 0;
    if (!platform::readWholeFile(path, content, &err) && err != ENOENT) {
        // Rewriting from an empty content would drop every other entry.
        LOG_ERROR(LogModule::Global) << "setValueByGroupFile: ReadFile failed: " << err;
        return false;
    }
    err = platform::writeFileAtomically(path, withValue(content, utf8Section, utf8Key, utf8Value));
    if (err != 0) {
        // The temporary file is gone and the file keeps its previous content.
        LOG_ERROR(LogModule::Global) << "setValueByGroupFile: failed to open tmp file for write: " << err;
        return false;
    }
    return true;
}
