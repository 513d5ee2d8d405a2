#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class IniSettings;

namespace BizCommon {

// The daily report limits of the usage-event channels and today's counts.
// Limits per event name and per page title come from the server as JSON and
// are mirrored into "zentrik_config.ini"; the counts live in one counter file
// per day (UTC+8 calendar date) in the same folder.
class ZentrikConfig {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr int32_t kClientKind = 0;
    static constexpr int32_t kUnlimited = 2147483647;

    // The process-wide instance, created by the first call with that call's kind.
    static ZentrikConfig &instance(int32_t kind);

    // A separate instance (the process uses instance()); `clock` defaults to the
    // system clock and decides which day's counter file is used.
    explicit ZentrikConfig(int32_t kind, Clock clock = {});
    ~ZentrikConfig();
    ZentrikConfig(const ZentrikConfig &) = delete;
    ZentrikConfig &operator=(const ZentrikConfig &) = delete;

    // True when one more report of `event` (and, with a title, one more page
    // view with `title`) is within today's limits. With `increment`, an allowed
    // report is counted: the event when it has a limit, the title always.
    bool checkReportedData(const std::string &event, const std::string &title, bool increment);

    // Replace the event limits / page-title limits with the members of a JSON
    // object text; text that is not such an object changes nothing.
    void readConfig(const std::string &json);
    void readAppViewLimitConfig(const std::string &json);

    // The folder of "zentrik_config.ini" and the counter files, with a trailing
    // separator; empty when the product's data folder is unknown.
    static std::u16string zentrikFolder();

    // The counter file name of a moment, e.g. "client_reported_20240131.ini".
    static std::u16string reportedFileNameAt(int32_t kind, std::chrono::system_clock::time_point moment);

private:
    void initFilePath();
    void loadLocalConfig();
    std::u16string makeReportedFileName() const;
    void openReportedFile(const std::u16string &name);
    void replaceLimits(const std::string &json, const std::u16string &section, std::map<std::string, int32_t> &target,
                       const char *caller);

    int32_t report_kind;
    std::map<std::string, int32_t> event_limits;
    std::map<std::string, int32_t> app_view_limits;
    std::mutex limits_mutex;
    std::u16string file_path;
    std::u16string reported_file_name;
    std::unique_ptr<IniSettings> config_settings;
    std::unique_ptr<IniSettings> reported_settings;
    Clock clock_;
};

} // namespace BizCommon
