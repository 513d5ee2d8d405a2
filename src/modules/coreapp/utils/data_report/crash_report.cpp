/*
 * Configures a crash-report backend at start-up, keeps its device and user ids current, and passes
 * captured events and the final close to it. Calls reach the backend through one accessor, which
 * picks the installed one or a process-wide fallback that only stores its settings. The ids last
 * sent are held in two plain globals, so initialising and updating the identity belong on one
 * thread, while the backend pointer is atomic and can be read from others.
 */
#include "modules/coreapp/utils/data_report/crash_report.h"

#include <atomic>

#include "base/log/log.h"
#include "base/log/rotating_log.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/utils/data_report/report_deployment.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "modules/coreapp/utils/global_config.h"
#include "xbase/system_util.h"

namespace {

constexpr const char *kProjectKey = "0a1d7e2c3b9f0d4a6e1c8b2f7a0d3e9c";
constexpr const char *kProjectId = "69";
constexpr const char *kStreamerVersion = "V3.2.6";

std::atomic<CrashReportBackend *> g_backend{nullptr};
std::string g_lastDeviceId;
std::string g_lastUserId;

// The fallback is a function-local static, built on first call and kept for the whole process. An
// installed backend is not owned here: whoever installs it must keep it alive until it is replaced
// and no call still uses it.
CrashReportBackend &backend() {
    static ConfigOnlyCrashBackend own;
    CrashReportBackend *b = g_backend.load();
    return b ? *b : own;
}

} // namespace

void CrashReportBackend::captureEvent(const std::vector<std::pair<std::string, std::string>> &exception) {
    std::string type;
    for (const auto &[name, value] : exception) {
        if (name == "type") {
            type = value;
        }
    }
    LOG_INFO(LogModule::Global) << "crash report event captured, type: " << type << ", members: " << exception.size();
}

int ConfigOnlyCrashBackend::init() {
    initialised = true;
    return 0;
}

void ConfigOnlyCrashBackend::setTag(const std::string &name, const std::string &value) {
    // Tags act like a map kept in insertion order: setting device_id again overwrites its value in
    // place and adds no second entry.
    for (auto &tag : tags) {
        if (tag.first == name) {
            tag.second = value;
            return;
        }
    }
    tags.emplace_back(name, value);
}

int ConfigOnlyCrashBackend::close() {
    initialised = false;
    return 0;
}

void setCrashReportBackend(CrashReportBackend *backend) {
    g_backend.store(backend);
}

std::string crashReportDsn() {
    return std::string("https://") + kProjectKey + "@" + ReportDeployment::current().crashCollectorHost + "/" +
           kProjectId;
}

void initCrashReport(BusinessData &data) {
    const std::u16string clientFolder = ReportEnv::logDir(u"client");
    if (clientFolder.empty()) {
        // The handler writes its database and reads the attachments there:
        // without a private folder there is no crash reporting in this run.
        LOG_ERROR(LogModule::Global) << "crash reports are off: no folder for their database";
        return;
    }
    CrashReportBackend &b = backend();
    b.setDsn(crashReportDsn());
    // The module folder already ends with its separator.
    b.setHandlerPath(xbase::getModuleDirectory() + u"crashpad_handler.exe");
    const std::u16string stem = getLogFileStem();
    const std::u16string logFolder = clientFolder + u"/";
    // The three logs live in "Log", the folder the log set-up writes to; on a
    // case-sensitive file system "log" would name a folder that does not exist.
    b.setDatabasePath(logFolder + u"Sentry");
    b.addAttachment(logFolder + u"Log/" + getLogFileName());
    b.addAttachment(logFolder + u"Log/streamer_log_" + stem + u".txt");
    b.addAttachment(logFolder + u"Log/connection_log_" + stem + u".txt");
    // The user-log report's archive is written in the program's client log
    // folder, where the log collection writes every archive.
    const std::u16string archiveFolder = GlobalConfig::getLogDir(u"client", true);
    if (!archiveFolder.empty()) {
        b.addAttachment(archiveFolder + u"/log.zip");
    }
    b.setRelease(CoreApplication::getApplicationShortVersion());
    b.setEnvironment("quillon_prod");
    // Called once the paths, attachments, release and environment are set, so a backend can read
    // them all as it starts. The tags and the user follow it.
    b.init();
    // Remembered so that updateCrashReportIdentity can tell a changed id from a known one. An
    // empty id is stored and sent here as well, and the first non-empty one then counts as a
    // change.
    g_lastDeviceId = data.getDeviceId();
    b.setTag("device_id", g_lastDeviceId);
    b.setTag("streamer_version", kStreamerVersion);
    g_lastUserId = data.getUserId();
    b.setUser(g_lastUserId);
}

void updateCrashReportIdentity(BusinessData &data) {
    CrashReportBackend &b = backend();
    const std::string deviceId = data.getDeviceId();
    if (!deviceId.empty() && deviceId != g_lastDeviceId) {
        g_lastDeviceId = deviceId;
        b.setTag("device_id", deviceId);
    }
    const std::string userId = data.getUserId();
    // An id that has become empty is ignored, so the backend keeps the previous user until a
    // different non-empty id arrives.
    if (!userId.empty() && userId != g_lastUserId) {
        g_lastUserId = userId;
        b.removeUser();
        b.setUser(userId);
    }
}

int closeCrashReport() {
    return backend().close();
}

void captureCrashReportEvent(const std::vector<std::pair<std::string, std::string>> &exception) {
    backend().captureEvent(exception);
}
