/*
 * Keeps server configuration documents and their versions in an INI file, with the section made
 * from the configuration name and the user. put stores an accepted document, and get returns it
 * only after the same isStorable test, so a damaged entry counts as absent. storedForm and
 * readForm are a pair that carries multi-line JSON through a one-line INI value. Standard
 * exceptions during file access are logged and become an empty or false result.
 */
#include "biz_common/vrel-business/src/vrel_configure_cache.h"

#include <Poco/JSON/Parser.h>
#include <Poco/UTF8String.h>

#include "base/log/log.h"
#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/ini_settings.h"
#include "biz_common/utils/ini_settings_text.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "platform/json_depth.h"

namespace {

using IniText::toUtf16;
using IniText::toUtf8;

// Section and key texts must not open a new line or section of their own.
bool safeForSection(const std::string &text) {
    return text.find_first_of("[]\r\n") == std::string::npos;
}

// The name "tools" and the user "42" give the section "tools-42". get and put must both build it
// here, or stored entries are not found again.
std::u16string sectionOf(const std::string &userId, const std::string &name) {
    return toUtf16(name + "-" + userId);
}

// An INI line cannot hold a line break, and the server's JSON may be pretty
// printed. Such a document is stored as a JSON string literal instead: a
// cached document is an object, so a stored text starting with a quote is
// never a document stored as it is.
std::string storedForm(const std::string &value) {
    if (value.find_first_of("\r\n") == std::string::npos) {
        return value;
    }
    // Strict JSON escaping turns a line feed into a backslash and an "n", so the literal stays on
    // one line.
    return "\"" + Poco::UTF8::escape(value, true) + "\"";
}

std::string readForm(const std::string &stored) {
    if (stored.empty() || stored.front() != '"') {
        return stored;
    }
    try {
        Poco::JSON::Parser parser;
        // The brackets make the literal a one-element array for the parser. A stored text such as
        // "a","b" gives two elements and ends as an empty string, which isStorable rejects.
        Poco::JSON::Array::Ptr wrapped = parser.parse("[" + stored + "]").extract<Poco::JSON::Array::Ptr>();
        if (wrapped && wrapped->size() == 1 && wrapped->get(0).isString()) {
            return wrapped->getElement<std::string>(0);
        }
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::Global) << "configure cache entry unreadable: " << e.message();
    }
    return {};
}

} // namespace

ConfigureVersionCache &ConfigureVersionCache::instance() {
    static ConfigureVersionCache cache;
    return cache;
}

std::u16string ConfigureVersionCache::path() const {
    // Resolved per use, so the file follows the user's folder as it is now.
    return path_.empty() ? BizCommon::getLocalAppDataDir() + u"/configures_info.ini" : path_;
}

bool ConfigureVersionCache::isStorable(const std::string &value) {
    // Nesting is tested before parsing, so text nested too deeply does not reach the parser. "{}"
    // and "[1]" parse but are refused below: only an object with at least one member is kept.
    if (value.empty() || !platform::jsonNestingWithin(value)) {
        return false;
    }
    try {
        Poco::JSON::Parser parser;
        Poco::Dynamic::Var parsed = parser.parse(value);
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
            return false;
        }
        Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
        return object && object->size() > 0;
    } catch (const Poco::Exception &) {
        return false;
    }
}

std::optional<ConfigureVersionCache::Entry> ConfigureVersionCache::get(const std::string &userId,
                                                                       const std::string &name) const {
    if (userId.empty() || !safeForSection(userId) || !safeForSection(name)) {
        return std::nullopt;
    }
    try {
        IniSettings ini(path());
        const std::u16string section = sectionOf(userId, name);
        std::string value = readForm(toUtf8(ini.getValueByGroupFile(section, VrelApiPath::kConfigureCacheValueKey)));
        if (!isStorable(value)) {
            return std::nullopt;
        }
        // The version is not tested, so a good document is returned even when its version is
        // empty.
        std::string version = toUtf8(ini.getValueByGroupFile(section, VrelApiPath::kConfigureCacheVersionKey));
        return Entry{std::move(value), std::move(version)};
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "configure cache read failed: " << e.what();
        return std::nullopt;
    }
}

bool ConfigureVersionCache::put(const std::string &userId, const std::string &name, const std::string &value,
                                const std::string &version) const {
    if (userId.empty() || !isStorable(value)) {
        return false;
    }
    // The version is a value, not part of the section name, so brackets are allowed in it; a line
    // break would still split the INI entry.
    if (!safeForSection(userId) || !safeForSection(name) || version.find_first_of("\r\n") != std::string::npos) {
        LOG_ERROR(LogModule::Global) << "configure cache refuses name or version with line or section characters: "
                                     << name;
        return false;
    }
    try {
        IniSettings ini(path());
        const std::u16string section = sectionOf(userId, name);
        // The value goes first: when its write reports failure, && skips the version, so no new
        // version is recorded for a document that was not stored.
        return ini.setValueByGroupFile(section, VrelApiPath::kConfigureCacheValueKey, toUtf16(storedForm(value))) &&
               ini.setValueByGroupFile(section, VrelApiPath::kConfigureCacheVersionKey, toUtf16(version));
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "configure cache write failed: " << e.what();
        return false;
    }
}
