/*
 * Runs the usage reports from the public calls to two local collectors, one for analytics and one
 * for counting, and checks what arrives there. A report passes through a task queue first, so the
 * tests drain the queue before reading the analytics events and poll for the counting ones. Most
 * tests share a fixture with business data, a fake power status and daily limits. The staging
 * tests need a sysroot taken from the environment and process-wide threads, so they run their
 * steps as separate child processes.
 */
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/user_folders.h"
#include "report_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/test_in_own_process.h"

using report_test::json;
using report_test::ReportTest;

TEST_F(ReportTest, PageViewReachesBothCollectorsWithTheCommonProperties) {
    // Has to be set before init, which reads the battery flag once and derives the device type
    // from it; 0 gives "desktop".
    power.status.batteryFlag = 0;
    data->setDeviceId("device-1");
    DataReport::init("lite", false);
    // The channel mask 3 combines 1 for the analytics client and 2 for the counting client, so one
    // call is expected at both collectors.
    DataReport::reportPageView("lite_home", DataReport::kPageViewEvent, true, 3);
    ASSERT_TRUE(sink.drainReports());

    const auto views = analyticsEvents("$AppViewScreen");
    ASSERT_EQ(views.size(), 1u);
    const json &p = views[0]["properties"];
    // Nobody is logged in, so the device id serves as the identity.
    EXPECT_EQ(views[0]["distinct_id"], "device-1");
    EXPECT_EQ(p["$title"], "lite_home");
    EXPECT_EQ(p["vrel_platform"], 1);
    EXPECT_EQ(p["data_analysis_version"], 2);
    EXPECT_EQ(p["$os"], "Windows");
    EXPECT_EQ(p["$app_name"], "Quillon");
    EXPECT_EQ(p["$app_version"], CoreApplication::getApplicationShortVersion());
    EXPECT_EQ(p["vrel_device_id"], "device-1");
    EXPECT_EQ(p["vrel_app_start_source"], "lite");
    EXPECT_EQ(p["WinDeviceType"], "desktop");
    EXPECT_EQ(p["SoftwareVersionType"], "lite");
    EXPECT_FALSE(p.contains("vrel_ent"));

    const auto pages = waitCounting(DataReport::kCountingPageViewEvent);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["page_name"], "lite_home");
    // The counting client gets the title under its own key, page_name, and the analytics key must
    // not be sent along with it.
    EXPECT_FALSE(pages[0].contains("$title"));
    EXPECT_EQ(pages[0]["vrel_platform"], 1);
    EXPECT_EQ(pages[0]["app_name"], "Quillon");
    EXPECT_EQ(pages[0]["vrel_device_id"], "device-1");
    EXPECT_EQ(pages[0]["WinDeviceType"], "desktop");
    EXPECT_EQ(pages[0]["SoftwareVersionType"], "lite");
    // The test build's app key (second key) chose the counting region.
    ASSERT_FALSE(counting.configRequests().empty());
    EXPECT_EQ(counting.configRequests()[0].path, "/r0/sdk/project_config");
    EXPECT_TRUE(std::filesystem::exists(quillon::test::currentSysroot() / "log" / "client" / "tallyx.data"));
}

TEST_F(ReportTest, ChannelMaskChoosesTheClients) {
    DataReport::init("", true);
    quillon::test::LogCapture log;
    // Just the bits 1 and 2 choose a client. With 0 or 4 the event goes nowhere, and this is no
    // error.
    for (int mask : {0, 4, 1, 2}) {
        DataReport::reportBareEvent("mask_" + std::to_string(mask), true, mask);
    }
    ASSERT_TRUE(sink.drainReports());
    // The event for mask 2 is the last one reported. Once it has arrived at the counting
    // collector, the zero counts for the other masks mean that they were not sent, and not that
    // they are still on the way.
    ASSERT_FALSE(waitCounting("mask_2").empty());
    for (int mask : {0, 4, 1, 2}) {
        const std::string name = "mask_" + std::to_string(mask);
        EXPECT_EQ(analyticsEvents(name).size(), mask == 1 ? 1u : 0u) << name;
        EXPECT_EQ(countingEvents(name).size(), mask == 2 ? 1u : 0u) << name;
        // The log line belongs to the counting client, so it appears for mask 2 and not for mask
        // 1.
        EXPECT_EQ(log.count("report event: " + name), mask == 2 ? 1 : 0) << name;
    }
    // Release build: the first app key, the release start-up values.
    EXPECT_EQ(counting.configRequests()[0].path, "/r16/sdk/project_config");
    // An empty start source is replaced by "none", so the property does not go out empty.
    EXPECT_EQ(countingEvents("mask_2")[0]["vrel_app_start_source"], "none");
    EXPECT_EQ(DataReport::analyticsCollectorUrl(true),
              ReportDeployment::current().analyticsCollector + "/sa?project=orvo_remote_prod");
    EXPECT_EQ(DataReport::analyticsCollectorUrl(false),
              ReportDeployment::current().analyticsCollector + "/sa?project=orvo_remote_test");
}

TEST_F(ReportTest, PropertiesAreWrittenToBothClientsInOrder) {
    DataReport::init("lite", false);
    // The list holds the edge cases: text_string appears twice and the later value "b" wins, 1 <<
    // 40 does not fit into 32 bits, an empty list is left out, and a list with one entry stays a
    // list.
    DataReport::reportEvent("props_event",
                            {{"text_string", "a"},
                             {"flag_bool", true},
                             {"count_num", int32_t(7)},
                             {"big_num", int64_t(1) << 40},
                             {"ratio", 0.5},
                             {"empty_list", std::vector<std::string>{}},
                             {"one_list", std::vector<std::string>{"x"}},
                             {"text_string", "b"}},
                            true, 3);
    // The general call with the page view's name gets the same treatment as reportPageView: new
    // event name and title key for counting, other properties unchanged.
    DataReport::reportEvent(DataReport::kPageViewEvent, {{"$title", "lite_home"}, {"extra_string", "e"}}, true, 3);
    ASSERT_TRUE(sink.drainReports());

    // Both clients are held to the same values in one loop. at(0) throws when the event is
    // missing, where an index would read past the end.
    for (const json &p : {analyticsEvents("props_event").at(0)["properties"], waitCounting("props_event").at(0)}) {
        EXPECT_EQ(p["text_string"], "b");
        EXPECT_EQ(p["flag_bool"], true);
        EXPECT_EQ(p["count_num"], 7);
        EXPECT_EQ(p["big_num"], int64_t(1) << 40);
        EXPECT_EQ(p["ratio"], 0.5);
        EXPECT_FALSE(p.contains("empty_list"));
        EXPECT_EQ(p["one_list"], json::array({"x"}));
    }
    const json page = waitCounting(DataReport::kCountingPageViewEvent).at(0);
    EXPECT_EQ(page["page_name"], "lite_home");
    EXPECT_EQ(page["extra_string"], "e");
    EXPECT_FALSE(page.contains("$title"));
}

TEST_F(ReportTest, DailyLimitsRefuseReportsOnEveryPath) {
    // One report a day is allowed for each of the two names, so the second report of either is the
    // one to be refused.
    limits->readConfig(R"({"limited_event":1,"raw_event":1})");
    DataReport::init("lite", false);
    quillon::test::LogCapture log;
    DataReport::reportBareEvent("limited_event", false, 3);
    DataReport::reportBareEvent("limited_event", false, 3);
    // A raw report to the counting client counts, so its limit is reached too.
    DataReport::reportRawString("raw_event", R"({"k":1})", false, 2);
    // Drained here so that the first raw report is finished before the second one asks whether it
    // may go.
    ASSERT_TRUE(sink.drainReports());
    DataReport::reportRawString("raw_event", R"({"k":2})", false, 3);
    ASSERT_TRUE(sink.drainReports());

    EXPECT_EQ(analyticsEvents("limited_event").size(), 1u);
    // The single refused call was meant for two clients and leaves one line for each, hence 2.
    EXPECT_EQ(log.count("report event: limited_event, no allow report"), 2);
    EXPECT_EQ(waitCounting("limited_event").size(), 1u);
    const auto raw = waitCounting("raw_event");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0]["k"], 1);
    // The second raw report was also meant for the analytics client, but the limit had been used
    // up by the counting client alone. The limit belongs to the event name, not to the channel.
    EXPECT_TRUE(analyticsEvents("raw_event").empty());
}

TEST_F(ReportTest, ReportsBeforeTheAnalyticsClientStartsAreLoggedAsFailures) {
    quillon::test::LogCapture log;
    // No init was called. The report is taken without a crash and fails later in the task, where
    // the log names the event and the client's reason.
    DataReport::reportBareEvent("early_event", true, 1);
    ASSERT_TRUE(sink.drainReports());
    EXPECT_TRUE(log.has("error", "report failed, event_name: early_event, errorMsg: Sdk is not initialized."));
}

TEST_F(ReportTest, RefreshAfterLoginSwitchesIdentityAndReplacesCountingParameters) {
    data->setDeviceId("device-1");
    DataReport::init("lite", false);
    ASSERT_TRUE(sink.drainReports());
    // Before the login the device id is the identity; the refresh below replaces it by the user
    // id.
    EXPECT_EQ(zentrik_analytics::Sdk::GetDistinctId(), "device-1");

    data->setUserId("user-7");
    // The refresh is what carries the login over to the clients; changing the business data alone
    // does not reach their stored properties.
    DataReport::updateCommonProperties(false);
    DataReport::reportBareEvent("after_login", true, 3);
    ASSERT_TRUE(sink.drainReports());

    const json a = analyticsEvents("after_login").at(0);
    EXPECT_EQ(a["distinct_id"], "user-7");
    EXPECT_EQ(a["properties"]["vrel_user_id"], "user-7");
    // The analytics client merges: the start-only keys stay.
    EXPECT_EQ(a["properties"]["SoftwareVersionType"], "lite");
    const json c = waitCounting("after_login").at(0);
    EXPECT_EQ(c["vrel_user_id"], "user-7");
    EXPECT_EQ(c["WinDeviceType"], "desktop");
    EXPECT_EQ(c["vrel_app_start_source"], "lite");
    // The counting parameters are replaced as a whole by the refresh. A key that init alone sets
    // is gone afterwards, while the analytics client still has it.
    EXPECT_FALSE(c.contains("SoftwareVersionType"));
}

TEST_F(ReportTest, RefreshWithoutAnAnalyticsClientStartsOneWithTheRefreshKeys) {
    quillon::test::LogCapture log;
    // Called without init. Registering the properties fails as there is no client yet, and this
    // failure makes the refresh start one, so the event below is sent.
    DataReport::updateCommonProperties(false);
    DataReport::reportBareEvent("late_event", true, 1);
    ASSERT_TRUE(sink.drainReports());
    EXPECT_TRUE(log.has("info", "RegisterSuperProperties failed, start init"));
    const json p = analyticsEvents("late_event").at(0)["properties"];
    EXPECT_EQ(p["$os"], "Windows");
    // Shows which set of keys was used: this one comes from init, which did not run.
    EXPECT_FALSE(p.contains("SoftwareVersionType"));
}

TEST(DataReportRules, BatteryFlagsThatMeanALaptop) {
    // The values 1, 2, 4 and 8 mean a laptop, alone or combined as in 9 = 8 + 1 and 10 = 8 + 2.
    // The value 255 also has these bits set and still is no laptop, so testing the low bits alone
    // would give a wrong answer.
    const std::pair<uint8_t, bool> cases[] = {{0, false}, {1, true},  {2, true},    {4, true},   {8, true},
                                              {9, true},  {10, true}, {128, false}, {255, false}};
    for (const auto &[flag, laptop] : cases) {
        EXPECT_EQ(DataReport::isLaptopBatteryFlag(flag), laptop) << int(flag);
    }
}

TEST_F(ReportTest, InitReadsTheBatteryFlag) {
    for (const auto &[flag, type] : std::vector<std::pair<uint8_t, std::string>>{{9, "laptop"}, {128, "desktop"}}) {
        power.status.batteryFlag = flag;
        // Init is called again in each round and has to read the flag anew instead of keeping the
        // type of the round before.
        DataReport::init("lite", false);
        EXPECT_EQ(DataReport::analyticsCommonProperties(false).GetString("WinDeviceType"), type) << int(flag);
    }
    // A failed power query must not stop the start; the type falls back to "desktop".
    power.fail = true;
    DataReport::init("lite", false);
    EXPECT_EQ(DataReport::analyticsCommonProperties(false).GetString("WinDeviceType"), "desktop");
}

TEST_F(ReportTest, UniqueIdPrefersUserThenDeviceThenOneGuidPerRun) {
    bool isLogin = true;
    const std::string guid = DataReport::getUniqueId(*data, isLogin);
    // The text form of a GUID: 32 hex digits and 4 hyphens. It is made once and reused, so the
    // second call returns the same text.
    EXPECT_EQ(guid.size(), 36u);
    isLogin = false;
    EXPECT_EQ(DataReport::getUniqueId(*data, isLogin), guid);
    EXPECT_FALSE(isLogin);

    data->setDeviceId("device-1");
    EXPECT_EQ(DataReport::getUniqueId(*data, isLogin), "device-1");
    EXPECT_FALSE(isLogin);

    data->setUserId("user-1");
    EXPECT_EQ(DataReport::getUniqueId(*data, isLogin), "user-1");
    // The flag is an output that tells whether the returned id is a user id. Callers can rely on
    // it only after the call.
    EXPECT_TRUE(isLogin);
}

TEST_F(ReportTest, CountingWarningsReachTheOnlineLogger) {
    quillon::test::LoopbackServer logs(quillon::test::LoopbackServer::Scheme::Https);
    // The server handles requests on a thread of its own while the test reads `bodies`, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<std::string> bodies;
    logs.server().Post("/logs", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex);
        bodies.push_back(req.body);
        res.status = 204;
    });
    logs.start();
    // The local server speaks HTTPS with a test certificate, which the logger would reject without
    // this.
    report_test::trustTestCa(logs.caFile());
    OnlineLogger::instance().setEndpoint("127.0.0.1", static_cast<uint16_t>(logs.port()));

    DataReport::init("lite", false);
    quillon::test::LogCapture log;
    // A name that starts with a digit makes the counting client issue a warning, and this warning
    // is what has to travel to the online logger.
    DataReport::reportBareEvent("1abc", true, 2);
    std::vector<std::string> seen;
    ASSERT_TRUE(report_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied under the lock, so the check further down can go through the bodies without
        // holding it while requests may still come in.
        seen = bodies;
        for (const auto &b : bodies) {
            if (b.find("Event name '1abc'") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(sink.drainReports());
    int matching = 0;
    for (const std::string &body : seen) {
        if (body.find("Event name '1abc'") != std::string::npos) {
            ++matching;
            const json record = json::parse(body);
            EXPECT_EQ(record["level"], "WARNING");
        }
    }
    EXPECT_EQ(matching, 1);
    // The upload leaves no lines of its own in the local log.
    EXPECT_EQ(log.count("[OnlineLogger]"), 0);
}

// With no collector configured (the default deployment) nothing is sent, the
// run says so once in the log, and the echo of every record goes to the log at
// debug level instead of the console.
TEST_F(ReportTest, WithoutACollectorNothingIsSentAndNothingReachesTheConsole) {
    ReportDeployment d = ReportDeployment::current();
    d.analyticsCollector.clear();
    // The changed deployment has to be set before init, since the collector's address is needed
    // when the client starts.
    ReportDeployment::set(d);
    quillon::test::LogCapture log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    DataReport::init("lite", true);
    for (const char *name : {"quiet_1", "quiet_2", "quiet_3"}) {
        DataReport::reportBareEvent(name, true, 1);
    }
    // The result is kept and asserted after the captured output has been fetched. An ASSERT at
    // this point would leave the function with stdout and stderr still redirected.
    const bool drained = sink.drainReports();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(drained);
    EXPECT_EQ(out.find("add record"), std::string::npos) << out;
    EXPECT_EQ(out.find("flush record"), std::string::npos) << out;
    EXPECT_EQ(err.find("send failed"), std::string::npos) << err;
    EXPECT_TRUE(collector.batches().empty());
    // Three records find no collector, but the line appears once, so a run without a collector
    // does not fill its log.
    EXPECT_EQ(log.count("ZentrikAnalytics SDK send failed"), 1) << log.text();
    EXPECT_TRUE(log.has("debug", "ZentrikAnalytics SDK send failed: no analytics collector host is configured"));
    // Each record's echo is one debug line of the log.
    EXPECT_EQ(log.count("add record:"), 3) << log.text();
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("add record:") != std::string::npos) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a test for the prefix.
            EXPECT_EQ(line.rfind("debug|", 0), 0u) << line;
        }
    }
    EXPECT_EQ(log.count("report failed"), 0);
}

namespace {

// The reports brought up (the fixture's collectors, task thread and core
// application) under the sysroot QUILLON_SYSROOT names, with the staging file
// in the person's state folder rather than the test's log folder, and down
// again when it ends.
class ReportRun : public ReportTest {
public:
    // GoogleTest does not run this object as a test, so the constructor and destructor make the
    // calls it would make. The log root override is removed after SetUp has set it, which lets the
    // staging file go to the state folder.
    ReportRun() {
        SetUp();
        ReportEnv::setLogRootForTest({});
    }
    ~ReportRun() override { TearDown(); }
    // Needed to make the class concrete, as TestBody is pure virtual in GoogleTest's base class.
    void TestBody() override {}

    // One event, sent to this run's collector or, without one, only staged.
    void record(const std::string &event, bool toTheCollector) {
        ReportDeployment deployment = ReportDeployment::current();
        if (!toTheCollector) {
            deployment.analyticsCollector.clear();
        }
        // Set before init so that the client starts with or without a collector. The event is the
        // same in both cases; what differs is whether it is sent or stays in the staging file.
        ReportDeployment::set(deployment);
        DataReport::init("lite", true);
        DataReport::reportBareEvent(event, true, 1);
        ASSERT_TRUE(sink.drainReports());
    }
    size_t received(const std::string &event) const { return analyticsEvents(event).size(); }
};

// Each run under a sysroot is a process of its own, started with the sysroot
// and the person's state folder in these variables: the reports' threads, and
// the process-wide pools they use, run until the process ends, while the
// sysroot is read from the environment.
constexpr char kRunSysroot[] = "QUILLON_TEST_REPORT_SYSROOT";
// Separate names from the real variables, so that the child takes over the given folders in one
// explicit step and a missing one is reported.
constexpr char kRunStateHome[] = "QUILLON_TEST_REPORT_STATE_HOME";

// The run's sysroot and state folder, set while the test's thread is the only one.
void underTheGivenSysroot() {
    for (const auto &[given, variable] :
         {std::pair{kRunSysroot, "QUILLON_SYSROOT"}, {kRunStateHome, "XDG_STATE_HOME"}}) {
        const char *value = std::getenv(given);
        // ASSERT leaves just this function. The callers wrap the call in ASSERT_NO_FATAL_FAILURE,
        // or they would go on under the wrong sysroot.
        ASSERT_TRUE(value) << given << " names no folder";
        setenv(variable, value, 1);
    }
}

std::vector<std::filesystem::path> stagingFilesBelow(const std::filesystem::path &folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The overloads with an error code are used, so a folder that does not exist gives an empty
    // list instead of an exception. The search ends at the first error.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "staging_file") {
            files.push_back(it->path());
        }
    }
    return files;
}

} // namespace

// Recorded under the first sysroot with nowhere to send them: staged at the end.
TEST(ReportStaging, DISABLED_TheFirstSysrootStagesWithoutACollector) {
    // The variables have to be set before ReportRun is built, because its constructor starts the
    // threads and reads the sysroot. The DISABLED_ prefix keeps the step out of a normal run,
    // where no folders are given.
    ASSERT_NO_FATAL_FAILURE(underTheGivenSysroot());
    ReportRun run;
    const std::string staging = DataReport::stagingFilePath();
    // Confirms that the staging file lies below the person's state folder; otherwise the following
    // steps would be looking at the wrong place.
    EXPECT_EQ(staging.rfind((platform::xdgStateHome() / "quillon").string(), 0), 0u) << staging;
    run.record("recorded_under_a", false);
    DataReport::uninit();
}

// Another sysroot of the same person, with a collector, sends only its own.
TEST(ReportStaging, DISABLED_TheSecondSysrootSendsOnlyItsOwn) {
    ASSERT_NO_FATAL_FAILURE(underTheGivenSysroot());
    ReportRun run;
    run.record("recorded_under_b", true);
    DataReport::uninit();
    EXPECT_EQ(run.received("recorded_under_b"), 1u);
    // The first sysroot's record is still staged in the same state folder at this time. Receiving
    // it here would mean that the two runs share a staging file.
    EXPECT_EQ(run.received("recorded_under_a"), 0u);
}

// Back under the first, its staged record goes out with the next one.
TEST(ReportStaging, DISABLED_TheFirstSysrootSendsWhatItStaged) {
    ASSERT_NO_FATAL_FAILURE(underTheGivenSysroot());
    ReportRun run;
    run.record("recorded_under_a_again", true);
    // This process did not report that event. It can only have come from the file that the first
    // step left behind.
    EXPECT_EQ(run.received("recorded_under_a"), 1u);
    EXPECT_EQ(run.received("recorded_under_a_again"), 1u);
}

// Records staged by one simulated host are never sent by a run under another:
// the staging file lives in the person's state folder, one per sysroot.
TEST(ReportStaging, StagedRecordsStayWithTheirSysroot) {
    const std::filesystem::path stateHome = quillon::test::makeTempDir("person-state");
    const std::filesystem::path first = quillon::test::makeTempDir("first-sysroot");
    const std::filesystem::path second = quillon::test::makeTempDir("second-sysroot");
    // Gives the environment of a child process. The sysroot differs between the steps while the
    // state folder stays the same, which is the situation under test.
    const auto under = [&](const std::filesystem::path &sysroot) {
        return std::map<std::string, std::optional<std::string>>{{kRunSysroot, sysroot.string()},
                                                                 {kRunStateHome, stateHome.string()}};
    };
    // The three children have to run in this order: the first leaves a record, the second must not
    // touch it, and the third sends it.
    EXPECT_TRUE(quillon::test::passesInItsOwnProcess("ReportStaging.DISABLED_TheFirstSysrootStagesWithoutACollector",
                                                     under(first)));
    const std::vector<std::filesystem::path> staged = stagingFilesBelow(stateHome);
    EXPECT_EQ(staged.size(), 1u);
    EXPECT_TRUE(
        quillon::test::passesInItsOwnProcess("ReportStaging.DISABLED_TheSecondSysrootSendsOnlyItsOwn", under(second)));
    // The second run made its own file beside the first one instead of reusing or replacing it.
    EXPECT_EQ(stagingFilesBelow(stateHome).size(), 2u) << "one staging file per sysroot";
    EXPECT_TRUE(
        quillon::test::passesInItsOwnProcess("ReportStaging.DISABLED_TheFirstSysrootSendsWhatItStaged", under(first)));
}

// A report folder that is not this user's private one is refused, whatever
// the reason, and nothing is written anywhere in its place (least of all
// relative to the working directory); the reports still go out, unstaged.
TEST_F(ReportTest, RefusedReportFolderWritesNoFile) {
    namespace fs = std::filesystem;
    const fs::path sysroot = quillon::test::currentSysroot();
    fs::create_directories(sysroot / "real");
    fs::create_symlink(sysroot / "real", sysroot / "linked");
    std::ofstream(sysroot / "plain-file") << "x";
    // A relative root would resolve against the working directory, which is outside the test's
    // sysroot. That is why the loop checks it and removes it itself.
    const fs::path relative = "relative-report-root";
    struct Case {
        const char *name;
        fs::path root;
    };
    const Case cases[] = {
        {"relative", relative},
        {"a link", sysroot / "linked"},
        {"below a file", sysroot / "plain-file" / "log"},
    };
    int round = 0;
    for (const Case &c : cases) {
        quillon::test::LogCapture log;
        // Set before the paths are asked for and before init, so both meet the refused folder.
        ReportEnv::setLogRootForTest(c.root);
        EXPECT_EQ(ReportEnv::logDir(u""), u"") << c.name;
        EXPECT_EQ(ReportEnv::logDir(u"client"), u"") << c.name;
        EXPECT_EQ(DataReport::stagingFilePath(), "") << c.name;
        EXPECT_EQ(DataReport::tallyxDataFilePath(), "") << c.name;
        EXPECT_TRUE(log.has("error", "report files refused")) << c.name << "\n" << log.text();

        // Each round gets an event name of its own, because the collector still holds the events
        // of the rounds before and the count of 1 has to mean this round.
        const std::string event = "unstaged_" + std::to_string(round++);
        DataReport::init("lite", true);
        DataReport::reportBareEvent(event, true, 1);
        ASSERT_TRUE(sink.drainReports());
        DataReport::uninit();
        // Without a staging file the report is still delivered; a refused folder costs the staging
        // and not the report.
        EXPECT_EQ(analyticsEvents(event).size(), 1u) << c.name;
        EXPECT_FALSE(fs::exists(relative)) << c.name;
        // The link's target must stay empty too, as a file written through the link would end up
        // there.
        EXPECT_TRUE(fs::is_empty(sysroot / "real")) << c.name;
        EXPECT_TRUE(fs::is_regular_file(sysroot / "plain-file")) << c.name;
        std::error_code ec;
        // Clears what a failing round may have left in the working directory, so the next rounds
        // are judged on their own. The error code keeps a missing folder from mattering.
        fs::remove_all(relative, ec);
    }
}
