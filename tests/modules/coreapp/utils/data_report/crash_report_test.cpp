/*
 * Checks what the crash reporting tells its backend, and in which order, by putting a recorder in
 * the backend's place. The fixture points the log root into the test's temporary folder, sets a
 * collector host and starts a core application whose business data supplies the device and user
 * ids. The tests then start the reporting, change the ids and compare the recorded calls as text.
 * The backend, the log root and the deployment are process-wide settings, so they have to be in
 * place before the reporting starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/rotating_log.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/utils/data_report/crash_report.h"
#include "modules/coreapp/utils/data_report/report_deployment.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "modules/coreapp/utils/global_config.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/ui_task_sink.h"
#include "xbase/system_util.h"

namespace {

// Records every backend call in order, as one text each.
class RecordingCrashBackend : public CrashReportBackend {
public:
    void setDsn(const std::string &dsn) override { calls.push_back("dsn " + dsn); }
    void setHandlerPath(const std::u16string &path) override { calls.push_back("handler " + narrow(path)); }
    void setDatabasePath(const std::u16string &path) override { calls.push_back("database " + narrow(path)); }
    void addAttachment(const std::u16string &path) override { calls.push_back("attach " + narrow(path)); }
    void setRelease(const std::string &release) override { calls.push_back("release " + release); }
    void setEnvironment(const std::string &environment) override { calls.push_back("environment " + environment); }
    int init() override {
        calls.push_back("init");
        return 0;
    }
    void setTag(const std::string &name, const std::string &value) override {
        calls.push_back("tag " + name + "=" + value);
    }
    void setUser(const std::string &id) override { calls.push_back("user " + id); }
    void removeUser() override { calls.push_back("remove user"); }
    int close() override {
        calls.push_back("close");
        // An unusual value, so the test can tell that closeCrashReport passes on the backend's own
        // result.
        return 7;
    }

    // Turns the UTF-16 paths into UTF-8, so they can be compared with ordinary strings.
    static std::string narrow(const std::u16string &text) { return QString::fromStdU16String(text).toStdString(); }

    std::vector<std::string> calls;
};

class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        logRoot = quillon::test::currentSysroot() / "log";
        ReportEnv::setLogRootForTest(logRoot);
        ReportDeployment d;
        d.crashCollectorHost = "crash.example.test";
        ReportDeployment::set(d);
        // Only the address is registered and the fixture keeps ownership, so TearDown has to take
        // it back before `backend` is destroyed.
        setCrashReportBackend(&backend);
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        data = app->getBusinessData();
    }
    void TearDown() override {
        setCrashReportBackend(nullptr);
        // An empty path removes the override, so later tests do not write into this test's folder.
        ReportEnv::setLogRootForTest({});
        app->uninit();
        app.reset();
    }

    std::filesystem::path logRoot;
    RecordingCrashBackend backend;
    quillon::test::UiTaskSink sink;
    std::unique_ptr<CoreApplication> app;
    // Belongs to `app` and is invalid once TearDown has reset it.
    BusinessData *data = nullptr;
};

} // namespace

TEST_F(CrashReportTest, InitConfiguresAttachmentsUnderLogThenIdentity) {
    data->setDeviceId("device-1");
    data->setUserId("user-1");
    // The ids are set beforehand because the start reads them: they appear as a tag and a user
    // right after "init".
    initCrashReport(*data);

    const std::string client = (logRoot / "client").string() + "/";
    const std::string stem = RecordingCrashBackend::narrow(getLogFileStem());
    // The whole list is compared, so a missing, additional or misplaced call fails. Paths, release
    // and environment come before "init", the identity after it.
    const std::vector<std::string> expected = {
        "dsn https://0a1d7e2c3b9f0d4a6e1c8b2f7a0d3e9c@crash.example.test/69",
        "handler " + RecordingCrashBackend::narrow(xbase::getModuleDirectory()) + "crashpad_handler.exe",
        "database " + client + "Sentry",
        "attach " + client + "Log/" + RecordingCrashBackend::narrow(getLogFileName()),
        "attach " + client + "Log/streamer_log_" + stem + ".txt",
        "attach " + client + "Log/connection_log_" + stem + ".txt",
        // The archive of the user-log report, where the log collection writes it.
        "attach " + RecordingCrashBackend::narrow(GlobalConfig::getLogDir(u"client", true)) + "/log.zip",
        "release " + CoreApplication::getApplicationShortVersion(),
        "environment quillon_prod",
        "init",
        "tag device_id=device-1",
        "tag streamer_version=V3.2.6",
        "user user-1",
    };
    EXPECT_EQ(backend.calls, expected);
    EXPECT_EQ(closeCrashReport(), 7);
}

TEST_F(CrashReportTest, IdentityUpdateCallsOnlyForNewNonEmptyIds) {
    data->setDeviceId("device-1");
    data->setUserId("user-1");
    initCrashReport(*data);

    // Drops the calls of the start, so what remains comes from the update alone.
    backend.calls.clear();
    updateCrashReportIdentity(*data);
    EXPECT_TRUE(backend.calls.empty());

    data->setUserId("user-2");
    updateCrashReportIdentity(*data);
    // The old user is removed before the new one is set. The device id did not change and is not
    // sent again.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"remove user", "user user-2"}));

    // A guest login empties the user id: the known user stays.
    backend.calls.clear();
    data->setGuestId("guest-1");
    data->setDeviceId("device-2");
    updateCrashReportIdentity(*data);
    // Two rules in one step: the new device id is sent, and the emptied user id causes neither a
    // removal nor an empty user.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"tag device_id=device-2"}));
}

// Without a private folder for the handler's database the run has no crash
// reporting: nothing is configured that would write elsewhere.
TEST_F(CrashReportTest, RefusedFolderLeavesCrashReportingOff) {
    const std::filesystem::path target = quillon::test::currentSysroot() / "elsewhere";
    std::filesystem::create_directories(target);
    // The log root becomes a link to an existing, writable folder. It is refused for being a link,
    // not because writing would fail.
    std::filesystem::create_symlink(target, logRoot.parent_path() / "linked-log");
    ReportEnv::setLogRootForTest(logRoot.parent_path() / "linked-log");
    quillon::test::LogCapture log;
    initCrashReport(*data);
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_TRUE(log.has("error", "crash reports are off")) << log.text();
    // Looks behind the link as well: no folder or database may have been created there before the
    // refusal.
    EXPECT_TRUE(std::filesystem::is_empty(target));
}
