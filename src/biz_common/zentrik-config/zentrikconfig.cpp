/*
 * Decides whether a usage event or page view may still be reported today, and counts those that
 * are. Limits are loaded from the INI file into two maps and later replaced by JSON texts, while
 * counts are read from and written to the day's counter file on each check. One mutex covers the
 * maps and both settings objects once the instance is constructed. While the data folder is
 * unknown, checks are refused, and each one tries again to find it.
 */
#include "biz_common/zentrik-config/zentrikconfig.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "biz_common/utils/ini_settings.h"
#include "platform/sysroot.h"
#include "xbase/string_conv.h"

namespace BizCommon {

namespace {

// Both section names serve two files: in the config file they hold limits, in the counter file the
// counts under the same keys.
const std::u16string kGeneral = u"General";
const std::u16string kAppViewLimit = u"AppViewLimit";
const std::u16string kConfigFileName = u"zentrik_config.ini";

std::u16string toWide(const std::string &text) {
    return xbase::toWideString(text, 0);
}

std::string toNarrow(const std::u16string &text) {
    return xbase::toNarrowString(text, 0);
}

// A name that the INI file cannot hold as a key unchanged would overwrite or
// break other entries, and its count could never be read back. The reader
// trims blanks before it recognises headers, comments and keys, so the name
// must read back as written after trimming too.
bool isStorableKey(const std::string &name) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (name.empty() || blank(name.front()) || blank(name.back())) {
        return false;
    }
    // The length 4 is given because the set ends in a zero byte, which a plain literal would lose.
    // "[" and ";" matter only in front: "a[b" is accepted, "[ab" is not.
    return name.find_first_of(std::string("=\r\n\0", 4)) == std::string::npos && name.front() != '[' &&
           name.front() != ';';
}

// The product's per-machine data folder: <common application data>/Kelvora/QuillonLite.
std::filesystem::path productDataFolder() {
    const std::filesystem::path common = platform::knownFolder(platform::KnownFolder::ProgramData);
    // Joining onto an empty path would give a relative folder below the current directory.
    if (common.empty()) {
        return {};
    }
    return common / "Kelvora" / "QuillonLite";
}

} // namespace

ZentrikConfig &ZentrikConfig::instance(int32_t kind) {
    // Never destroyed: reports may still be checked while the process winds down.
    static ZentrikConfig *const the_instance = new ZentrikConfig(kind);
    return *the_instance;
}

ZentrikConfig::ZentrikConfig(int32_t kind, Clock clock) : report_kind(kind), clock_(std::move(clock)) {
    // Calling an empty std::function throws, so makeReportedFileName relies on this default.
    if (!clock_) {
        clock_ = [] { return std::chrono::system_clock::now(); };
    }
    // Runs without the lock, as no other thread can hold this object yet.
    loadLocalConfig();
}

// Defined here because the header only declares IniSettings, and unique_ptr needs the complete
// type to delete it.
ZentrikConfig::~ZentrikConfig() = default;

std::u16string ZentrikConfig::zentrikFolder() {
    const std::filesystem::path product = productDataFolder();
    if (product.empty()) {
        return {};
    }
    // Joining the empty last part adds the trailing separator, which lets file names be appended
    // as plain text.
    return toWide(((product / "config" / "zentrik") / "").string());
}

void ZentrikConfig::initFilePath() {
    const std::u16string folder = zentrikFolder();
    if (folder.empty()) {
        LOG_ERROR(LogModule::Global) << "getExeFolder failed";
        return;
    }
    const std::filesystem::path path(toNarrow(folder));
    // With an error_code these calls report failure through ec and do not throw.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        const bool created = std::filesystem::create_directories(path, ec);
        LOG_INFO(LogModule::Global) << "create_directories result:" << created << " ec:" << ec.message();
    }
    // Set even when creating the folder failed; an empty file_path means only that the folder is
    // unknown.
    file_path = folder;
}

void ZentrikConfig::loadLocalConfig() {
    if (file_path.empty()) {
        initFilePath();
    }
    if (file_path.empty()) {
        return;
    }
    config_settings = std::make_unique<IniSettings>(file_path + kConfigFileName);
    // The pairs hold references, so the loop fills the member maps themselves. In a late load,
    // limits already received by readConfig stay, and the file only adds names.
    for (const auto &[section, target] :
         {std::pair<const std::u16string &, std::map<std::string, int32_t> &>{kGeneral, event_limits},
          std::pair<const std::u16string &, std::map<std::string, int32_t> &>{kAppViewLimit, app_view_limits}}) {
        for (const std::u16string &key : config_settings->getKeysByGroup(section)) {
            // emplace keeps the first value of a name that appears twice.
            target.emplace(toNarrow(key), config_settings->getValueByGroup(section, key, 0));
        }
    }
}

// 16:30 UTC on 31 January 2024 shifts to 00:30 on 1 February and gives
// "client_reported_20240201.ini". Any kind other than kClientKind gets the server name.
std::u16string ZentrikConfig::reportedFileNameAt(int32_t kind, std::chrono::system_clock::time_point moment) {
    // The calendar date in UTC+8, whatever the local time zone.
    const std::time_t shifted = std::chrono::system_clock::to_time_t(moment) + 8 * 3600;
    std::tm date{};
    gmtime_r(&shifted, &date);
    char name[64];
    const size_t length = std::strftime(
        name, sizeof name, kind == kClientKind ? "client_reported_%Y%m%d.ini" : "server_reported_%Y%m%d.ini", &date);
    return toWide(std::string(name, length));
}

std::u16string ZentrikConfig::makeReportedFileName() const {
    return reportedFileNameAt(report_kind, clock_());
}

void ZentrikConfig::openReportedFile(const std::u16string &name) {
    if (file_path.empty()) {
        initFilePath();
    }
    if (file_path.empty()) {
        return;
    }
    // The name is remembered only once the folder is known, so after a failure the next check sees
    // a difference and tries again.
    reported_file_name = name;
    reported_settings = std::make_unique<IniSettings>(file_path + name);
}

// Both limits are tested before either count is written, all under one lock, so two threads cannot
// both take the last free place. Without `increment` the call only asks and writes no count.
bool ZentrikConfig::checkReportedData(const std::string &event, const std::string &title, bool increment) {
    std::lock_guard<std::mutex> lock(limits_mutex);
    if (!config_settings) {
        // The folder was unknown at construction; the limits are read once it is known.
        loadLocalConfig();
    }
    const std::u16string name = makeReportedFileName();
    // The first check after midnight in UTC+8 gets a new name and moves to a new file, where
    // counts start from the default 0.
    if (name != reported_file_name) {
        openReportedFile(name);
    }
    if (!reported_settings || !config_settings) {
        LOG_ERROR(LogModule::Global) << "reported_settings is nullptr";
        return false;
    }

    const std::u16string event_key = toWide(event);
    const int event_count = reported_settings->getValueByGroup(kGeneral, event_key, 0);
    const auto event_limit_it = event_limits.find(event);
    const int32_t event_limit = event_limit_it == event_limits.end() ? kUnlimited : event_limit_it->second;
    // With a limit of 3, a stored count of 2 passes and a count of 3 is refused. An event without
    // a limit passes, but -1 has no special meaning here and refuses even a count of 0.
    if (event_count >= event_limit) {
        return false;
    }

    std::u16string title_key;
    int title_count = 0;
    if (!title.empty()) {
        const auto title_limit_it = app_view_limits.find(title);
        // The opposite default to events: a title missing from the map has limit 0 and is refused.
        // Only -1 lifts the limit for a title.
        const int32_t title_limit = title_limit_it == app_view_limits.end() ? 0 : title_limit_it->second;
        title_key = toWide(title);
        title_count = reported_settings->getValueByGroup(kAppViewLimit, title_key, 0);
        if (title_limit != -1 && title_count >= title_limit) {
            // Refused as a whole: the event is not counted for a page view that is not reported.
            return false;
        }
    }

    if (increment) {
        if (event_limit != kUnlimited) {
            reported_settings->setValueByGroup(kGeneral, event_key, event_count + 1);
        }
        if (!title.empty()) {
            reported_settings->setValueByGroup(kAppViewLimit, title_key, title_count + 1);
        }
    }
    return true;
}

void ZentrikConfig::readConfig(const std::string &json) {
    replaceLimits(json, kGeneral, event_limits, "readConfig");
}

void ZentrikConfig::readAppViewLimitConfig(const std::string &json) {
    replaceLimits(json, kAppViewLimit, app_view_limits, "readAppViewLimitConfig");
}

// The new map is built completely before the lock is taken, so a text that fails to parse leaves
// memory and file untouched. An empty object is valid and clears the limits: events then pass
// freely, while titles are all refused.
void ZentrikConfig::replaceLimits(const std::string &json, const std::u16string &section,
                                  std::map<std::string, int32_t> &target, const char *caller) {
    std::map<std::string, int32_t> limits;
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var root = parser.parse(json);
        // Throws when the text holds an array; the handler below then ends the call like any parse
        // failure.
        const Poco::JSON::Object::Ptr object = root.extract<Poco::JSON::Object::Ptr>();
        if (object.isNull()) {
            throw Poco::InvalidArgumentException("limit text is null");
        }
        for (const auto &member : *object) {
            if (!isStorableKey(member.first)) {
                LOG_WARN(LogModule::Global)
                    << caller << ": skipped a limit whose name cannot be a key: " << member.first;
                continue;
            }
            // A value that cannot become a 32-bit integer, such as "abc", throws and rejects the
            // whole text, whereas an unusable name skips just its own member.
            limits[member.first] = member.second.convert<Poco::Int32>();
        }
    } catch (const Poco::Exception &e) {
        // Logged under the public operation's name, which is what a reader of the log looks for.
        LogStatement(false, LOG_LEVEL_ERROR, __FILE__, caller, __LINE__, LogModule::Global)
            << "Poco exception except what is " << e.displayText();
        return;
    } catch (const std::exception &e) {
        LogStatement(false, LOG_LEVEL_ERROR, __FILE__, caller, __LINE__, LogModule::Global)
            << "Poco exception except what is " << e.what();
        return;
    }

    std::lock_guard<std::mutex> lock(limits_mutex);
    // Only the client kind mirrors limits into the file; other kinds, or a client whose folder is
    // unknown, change memory alone.
    if (report_kind == kClientKind && config_settings) {
        // Names missing from the new text are deleted, or the next start would load them again.
        // With a=1 and b=2 in the file, {"b":5} removes a and sets b to 5.
        for (const std::u16string &key : config_settings->getKeysByGroup(section)) {
            if (limits.find(toNarrow(key)) == limits.end()) {
                config_settings->deleteKeyByGroup(section, key);
            }
        }
        for (const auto &[name, limit] : limits) {
            config_settings->setValueByGroup(section, toWide(name), limit);
        }
    }
    // The old map ends up in `limits`, which was declared before the lock and so is freed after
    // the mutex is released.
    target.swap(limits);
}

} // namespace BizCommon
