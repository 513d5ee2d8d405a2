/*
 * Starts the analytics and counting clients, gives them the properties common to their events, and
 * refreshes these when the ids change. Start-up first stores the start source and the laptop flag,
 * then reads the ids and builds the properties on the caller's thread, and posts one task per
 * client that initialises it from those copies. A refresh takes the same path with a reduced set
 * of properties, and initialises the analytics client again if registering them fails. The start
 * source, the laptop flag and the run's GUID sit in one state guarded by a mutex, since several
 * threads can reach them.
 */
#include <mutex>

#include "base/log/log.h"
#include "biz_common/global_config/global_config.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/coreapp/utils/data_report/online_logger.h"
#include "modules/coreapp/utils/data_report/report_deployment.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "platform/power_status.h"
#include "tallyx/sdk.h"
#include "xbase/string_conv.h"
#include "zentrik_analytics/console.h"
#include "zentrik_analytics/sdk.h"

namespace {

constexpr int32_t kMaxStagingRecords = 200;
constexpr const char *kProjectRelease = "orvo_remote_prod";
constexpr const char *kProjectTest = "orvo_remote_test";

// Written by init on the GUI thread, read by the property builders on their
// callers' threads; the run's GUID is made on first need by any caller.
struct ModuleState {
    // Guards the members below. The property builders copy what they need and release it before
    // they ask the business data for ids.
    std::mutex mutex;
    std::string appStartSource;
    bool laptop = false;
    std::string runGuid;
    // Whether this run said that records are not sent for want of a collector.
    bool noCollectorSaid = false;
};

ModuleState &state() {
    static ModuleState s;
    return s;
}

// Dereferences both pointers untested, so the application object and its business data must exist
// before anything here that needs them is called.
BusinessData &businessData() {
    return *CoreApplication::instance()->getBusinessData();
}

} // namespace

bool DataReport::isLaptopBatteryFlag(uint8_t flag) {
    // Any level or charging bit, alone or combined, means a system battery.
    return flag != platform::kNoSystemBattery && flag != platform::kBatteryUnknown && (flag & 0x0F) != 0;
}

std::string DataReport::analyticsCollectorUrl(bool isRelease) {
    // A test run gives the collector address followed by /sa?project=orvo_remote_test. With no
    // collector configured the text starts at /sa, and flushAnalytics then tries no upload.
    return ReportDeployment::current().analyticsCollector +
           "/sa?project=" + (isRelease ? kProjectRelease : kProjectTest);
}

// Empty without a private folder: the clients then keep their records in
// memory only (an empty path names no file to them).
std::string DataReport::stagingFilePath() {
    const std::u16string folder = ReportEnv::logDir(u"");
    if (folder.empty()) {
        LOG_WARN(LogModule::Global) << "analytics records are not staged: no folder for them";
        return {};
    }
    return xbase::toNarrowString(folder, 0) + "/staging_file";
}

std::string DataReport::tallyxDataFilePath() {
    const std::u16string folder = ReportEnv::logDir(u"client");
    if (folder.empty()) {
        LOG_WARN(LogModule::Global) << "counting data is not kept: no folder for it";
        return {};
    }
    return xbase::toNarrowString(folder, 0) + "/tallyx.data";
}

// isLoginId is written only when the user id is chosen, so the caller must pass it in as false for
// the device id and GUID cases to come out right.
std::string DataReport::getUniqueId(BusinessData &data, bool &isLoginId) {
    std::string id = data.getUserId();
    if (!id.empty()) {
        LOG_INFO(LogModule::Global) << "userId is not empty, use userId";
        isLoginId = true;
        return id;
    }
    id = data.getDeviceId();
    if (!id.empty()) {
        LOG_INFO(LogModule::Global) << "deviceId is not empty, use deviceId";
        return id;
    }
    LOG_INFO(LogModule::Global) << "guid is not empty, use guid";
    // One GUID for the whole run: a new one per call would move the analytics
    // identity at every refresh.
    ModuleState &s = state();
    // Held across both the test and createUuid, so two first callers on different threads cannot
    // each make a GUID.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.runGuid.empty()) {
        s.runGuid = data.createUuid();
    }
    return s.runGuid;
}

zentrik_analytics::PropertiesNode DataReport::analyticsCommonProperties(bool refresh) {
    BusinessData &data = businessData();
    std::string startSource;
    bool laptop = false;
    {
        ModuleState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        startSource = s.appStartSource;
        laptop = s.laptop;
    }
    const std::string version = CoreApplication::getApplicationShortVersion();
    const std::string deviceId = data.getDeviceId();
    zentrik_analytics::PropertiesNode node;
    node.SetNumber("vrel_platform", int32_t(1));
    // A refresh leaves out this version, and further down the start source, the device type and
    // the software type, which go only into the start form.
    if (!refresh) {
        node.SetNumber("data_analysis_version", int32_t(2));
    }
    node.SetString("$os", "Windows");
    node.SetString("$app_name", "Quillon");
    node.SetString("$app_version", version);
    node.SetString("$device_id", deviceId);
    node.SetString("vrel_version", version);
    node.SetString("vrel_channel", data.getChannel());
    node.SetString("vrel_final_channel", data.getLastChannel());
    node.SetString("vrel_device_id", deviceId);
    node.SetString("vrel_user_id", data.getUserId());
    node.SetString("vrel_guest_id", data.getGuestId());
    if (!refresh) {
        node.SetString("vrel_app_start_source", startSource.empty() ? std::string("none") : startSource);
        node.SetString("WinDeviceType", laptop ? "laptop" : "desktop");
        node.SetString("SoftwareVersionType", "lite");
    }
    if (isGlobalEnt()) {
        node.SetString("vrel_ent", "global-kvra");
    }
    return node;
}

// Differs from the analytics builder in what a refresh drops: here only SoftwareVersionType is
// left out, while the start source, the device type and data_analysis_version go into both forms.
tallyx::Json DataReport::countingCommonParams(bool refresh) {
    BusinessData &data = businessData();
    std::string startSource;
    bool laptop = false;
    {
        ModuleState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        startSource = s.appStartSource;
        laptop = s.laptop;
    }
    const std::string version = CoreApplication::getApplicationShortVersion();
    tallyx::Json doc;
    tallyx::SetParam(doc, "vrel_platform", int32_t(1));
    tallyx::SetParam(doc, "data_analysis_version", int32_t(2));
    tallyx::SetParam(doc, "app_name", "Quillon");
    tallyx::SetParam(doc, "vrel_version", version);
    tallyx::SetParam(doc, "vrel_channel", data.getChannel());
    tallyx::SetParam(doc, "vrel_final_channel", data.getLastChannel());
    tallyx::SetParam(doc, "vrel_device_id", data.getDeviceId());
    tallyx::SetParam(doc, "vrel_user_id", data.getUserId());
    tallyx::SetParam(doc, "vrel_guest_id", data.getGuestId());
    tallyx::SetParam(doc, "vrel_app_start_source", startSource.empty() ? std::string("none") : startSource);
    tallyx::SetParam(doc, "WinDeviceType", laptop ? "laptop" : "desktop");
    if (!refresh) {
        tallyx::SetParam(doc, "SoftwareVersionType", "lite");
    }
    if (isGlobalEnt()) {
        tallyx::SetParam(doc, "vrel_ent", "global-kvra");
    }
    return doc;
}

void DataReport::init(const std::string &appStartSource, bool isRelease) {
    platform::PowerStatus power;
    power.batteryFlag = 0; // a failed query leaves the machine a desktop
    platform::getSystemPowerStatus(power);
    {
        // Filled before the two start calls, because both build their properties from it. The
        // block ends the lock first: the builders take the same mutex on this thread, and a
        // std::mutex cannot be locked twice by one thread.
        ModuleState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.appStartSource = appStartSource;
        s.laptop = isLaptopBatteryFlag(power.batteryFlag);
    }
    startZentrikSDK(isRelease);
    startTallyxSDK(isRelease);
}

void DataReport::startZentrikSDK(bool isRelease) {
    bool isLoginId = false;
    const std::string uniqueId = getUniqueId(businessData(), isLoginId);
    zentrik_analytics::PropertiesNode node = analyticsCommonProperties(false);
    // The identity and the properties were read on the caller's thread and travel by value, so the
    // task needs nothing from the business data and reports the ids as they were at this call.
    postReportTask([isRelease, isLoginId, uniqueId, node] { initZentrikSDK(isRelease, isLoginId, uniqueId, node); }, 0,
                   false);
}

// Runs inside a report task, either at start-up or as the fallback of zentrikSDKInfoChanged, so it
// must bear being run more than once. The super properties are registered only after Init.
void DataReport::initZentrikSDK(bool isRelease, bool isLoginId, const std::string &uniqueId,
                                const zentrik_analytics::PropertiesNode &superProperties) {
    zentrik_analytics::Sdk::Init(stagingFilePath(), analyticsCollectorUrl(isRelease), uniqueId, isLoginId,
                                 kMaxStagingRecords);
    zentrik_analytics::Sdk::EnableConsoleEcho(true);
    // The echo (every record as JSON, twice) and the failed uploads belong in
    // the log at debug level, not on the program's console.
    zentrik_analytics::SetConsoleSink([](zentrik_analytics::ConsoleKind kind, const std::string &line) {
        // Error lines are logged as warnings; the other kinds, the echoed records among them, go
        // out at debug level.
        if (kind == zentrik_analytics::ConsoleKind::Error) {
            LOG_WARN(LogModule::Global) << line;
        } else {
            LOG_DEBUG(LogModule::Global) << line;
        }
    });
    zentrik_analytics::Sdk::RegisterSuperProperties(superProperties);
}

void DataReport::startTallyxSDK(bool isRelease) {
    BusinessData &data = businessData();
    const std::string userId = data.getUserId();
    const std::string deviceId = data.getDeviceId();
    tallyx::Json params = countingCommonParams(false);
    postReportTask([isRelease, userId, deviceId, params] { initTallyxSDK(isRelease, userId, deviceId, params); }, 0,
                   false);
}

void DataReport::initTallyxSDK(bool isRelease, const std::string &userId, const std::string &deviceId,
                               const tallyx::Json &commonParams) {
    const ReportDeployment deployment = ReportDeployment::current();
    // Index 0 holds the key used for a release and index 1 the one used otherwise, so the order of
    // the array matters.
    tallyx::SdkConfig config(deployment.tallyxAppKeys[isRelease ? 0 : 1],
                             CoreApplication::getApplicationShortVersion());
    config.user_id = userId;
    config.device_id = deviceId;
    config.data_file_path = tallyxDataFilePath();
    config.log_launch_event = true;
    config.log_output = tallyx::Logger::MessageCallback;
    // The text is copied and queued instead of posted to the logger at once. OnlineLogger is thus
    // called from a report task, whichever thread the client calls back on, and the record does
    // not depend on the callback's argument staying alive.
    config.online_log_callback = [](const std::string &text) {
        std::string record = text;
        postReportTask([record] { OnlineLogger::instance().post(record); }, 0, false);
    };
    tallyx::Sdk &sdk = tallyx::Sdk::GetInstance();
    // Set before Init, so that they are already in place if the client logs its launch event while
    // starting.
    sdk.SetCommonParams(commonParams);
    const bool ok = sdk.Init(config);
    LOG_INFO(LogModule::Global) << "tallyx Init, suc: " << ok;
}

void DataReport::updateCommonProperties(bool isRelease) {
    zentrikSDKInfoChanged(isRelease);
    tallyxSDKInfoChanged();
}

void DataReport::zentrikSDKInfoChanged(bool isRelease) {
    zentrik_analytics::PropertiesNode node = analyticsCommonProperties(true);
    bool isLoginId = false;
    const std::string uniqueId = getUniqueId(businessData(), isLoginId);
    postReportTask(
        [isRelease, isLoginId, uniqueId, node] {
            // Only a user id counts as a login. A device id or the run's GUID just identifies the
            // machine or the run.
            if (isLoginId) {
                zentrik_analytics::Sdk::Login(uniqueId);
            } else {
                zentrik_analytics::Sdk::Identify(uniqueId, false);
            }
            // False leads to a full initialisation within this same task, with the identity and
            // properties captured above. On success the client keeps running and only its identity
            // and properties have changed.
            if (zentrik_analytics::Sdk::RegisterSuperProperties(node)) {
                return;
            }
            LOG_INFO(LogModule::Global) << "RegisterSuperProperties failed, start init";
            initZentrikSDK(isRelease, isLoginId, uniqueId, node);
        },
        0, false);
}

void DataReport::tallyxSDKInfoChanged() {
    BusinessData &data = businessData();
    const std::string userId = data.getUserId();
    tallyx::Json params = countingCommonParams(true);
    postReportTask(
        [userId, params] {
            tallyx::Sdk &sdk = tallyx::Sdk::GetInstance();
            // The user id is passed on even when it is empty; the analytics side falls back to the
            // device id or the GUID instead.
            sdk.Login(userId);
            sdk.SetCommonParams(params);
        },
        0, false);
}

void DataReport::uninit() {
    // Calls the client directly and not through a posted task, so it must not run while report
    // tasks are still using that client. The sink is removed after Shutdown, so lines written
    // during it still reach the log.
    zentrik_analytics::Sdk::Shutdown();
    zentrik_analytics::SetConsoleSink(nullptr);
}

void DataReport::resetModuleStateForTest() {
    ModuleState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.appStartSource.clear();
    s.laptop = false;
    s.runGuid.clear();
    // Cleared too, so the next flush without a collector writes its notice again.
    s.noCollectorSaid = false;
}

void DataReport::flushAnalytics(const std::string &event) {
    if (ReportDeployment::current().analyticsCollector.empty()) {
        // No deployment names a collector (the default): an upload could only
        // fail, so none is tried, and the run says so once, where a developer
        // looks for it. The records stay queued and staged for a later run.
        ModuleState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.noCollectorSaid) {
            s.noCollectorSaid = true;
            LOG_DEBUG(LogModule::Global)
                << "ZentrikAnalytics SDK send failed: no analytics collector host is configured";
        }
        return;
    }
    std::string error;
    // The event name serves only the log line. Flush is not told which event it is for, so a
    // failure can concern records queued earlier.
    if (!zentrik_analytics::Sdk::Flush(error)) {
        LOG_ERROR(LogModule::Global) << "report failed, event_name: " << event << ", errorMsg: " << error;
    }
}
