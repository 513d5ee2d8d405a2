#pragma once

// The one entry point for usage events. Every report operation may be called
// from any thread: it takes the time, copies its arguments and posts a task to
// the report task thread, where the daily limits are asked and the analytics
// client and the counting client receive the event:
//
//   DataReport::reportEvent("paste_files", {{"content_num", int64_t(3)}, {"type_string", "file"}}, false, 3);
//
// The clients are only ever called from tasks on that one thread, so they are
// never used from two threads at once.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tallyx/params.h"
#include "zentrik_analytics/properties_node.h"

class BusinessData;

struct DataReportProperty {
    using Value = std::variant<std::string, bool, int32_t, int64_t, double, std::vector<std::string>>;

    DataReportProperty(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
    DataReportProperty(std::string k, const char *v) : key(std::move(k)), value(std::string(v ? v : "")) {}

    std::string key;
    Value value;
};

class DataReport {
public:
    // Channel mask bits.
    static constexpr int32_t kAnalytics = 1;
    static constexpr int32_t kCounting = 2;

    static constexpr const char *kPageViewEvent = "$AppViewScreen";
    static constexpr const char *kPageTitleKey = "$title";
    static constexpr const char *kCountingPageViewEvent = "QUORBEL_page_view";
    static constexpr const char *kCountingPageNameKey = "page_name";

    static void reportEvent(const std::string &event, const std::vector<DataReportProperty> &properties,
                            bool ignoreLimit, int32_t channels);
    static void reportBareEvent(const std::string &event, bool ignoreLimit, int32_t channels);
    static void reportPageView(const std::string &title, const std::string &event, bool ignoreLimit, int32_t channels);
    // `raw` is a JSON object text. The limit is asked here, on the caller's thread.
    static void reportRawString(const std::string &event, const std::string &raw, bool ignoreLimit, int32_t channels);

    // Milliseconds since 1970-01-01 00:00 UTC from the system clock.
    static int64_t currentTimeMillis();

    // Report task thread only.
    static void realReportEvent(int64_t time, const std::string &event, const zentrik_analytics::PropertiesNode &node,
                                bool ignoreLimit);
    static void realReportTallyxEvent(const std::string &event, const tallyx::Json &params, bool ignoreLimit);
    // Uploads the queued analytics records after `event` was tracked; with no
    // collector configured nothing is sent (said once per run, at debug level).
    static void flushAnalytics(const std::string &event);

    // Start-up and common properties (data_report_startup.cpp).
    static void init(const std::string &appStartSource, bool isRelease);
    static void updateCommonProperties(bool isRelease);
    // The analytics distinct id: the user id, else the device id, else one GUID for the whole run.
    static std::string getUniqueId(BusinessData &businessData, bool &isLoginId);
    static void uninit();

    // Whether GetSystemPowerStatus's battery flag means the machine runs on a battery.
    static bool isLaptopBatteryFlag(uint8_t flag);
    // The collector URL for the release or the test project.
    static std::string analyticsCollectorUrl(bool isRelease);
    // The counting client's data file: <log folder>/client + "/tallyx.data".
    static std::string tallyxDataFilePath();
    static std::string stagingFilePath();
    // The common properties of each client at start (refresh false) and after a login (refresh true).
    static zentrik_analytics::PropertiesNode analyticsCommonProperties(bool refresh);
    static tallyx::Json countingCommonParams(bool refresh);

    // Forgets the start source, the laptop flag and the run's GUID (tests).
    static void resetModuleStateForTest();

private:
    static void startZentrikSDK(bool isRelease);
    static void startTallyxSDK(bool isRelease);
    static void initZentrikSDK(bool isRelease, bool isLoginId, const std::string &uniqueId,
                               const zentrik_analytics::PropertiesNode &superProperties);
    static void initTallyxSDK(bool isRelease, const std::string &userId, const std::string &deviceId,
                              const tallyx::Json &commonParams);
    static void zentrikSDKInfoChanged(bool isRelease);
    static void tallyxSDKInfoChanged();
};
