/*
 * Drives ReportConfigCenter through its whole path: the centre queries configurations over HTTP,
 * its arrival signals apply them to the limits, and event limits are forwarded on to the service
 * process. The fixture plays the server end, so a test sets the answer first, then creates a
 * centre and runs the event loop until the result shows. Answer and query count are shared with
 * the HTTP handler under one mutex. Further tests, which need no fixture, cover the removal of
 * dated report files and the parsing of dates from their names.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <Poco/Delegate.h>
#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include "biz_common/utils/ini_settings_text.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "biz_common/zentrik-config/zentrikconfig.h"
#include "ipc/ipc_api.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/ipc_svr_proxy/proxy_fixture.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "support/business_api_server.h"
#include "support/log_capture.h"
#include "support/meta_description.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"
#include "support/ui_task_sink.h"
#include "zq_lite/reportconfig/report_config_center.h"

namespace {

using quillon::test::BusinessApiServer;

using proxy_test::pump;
using proxy_test::waitFor;

// The business API stand-in answering the configuration query, a core
// application pointed at it, and fresh limits for the centre to fill.
class ReportConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler runs on a server thread while tests run on the main one, so it touches the
        // count and the answer only under the mutex. A query with a bad signature gets 403 but is
        // still counted.
        server.server().Post(
            VrelApiPath::kConfiguresWithVersion, [this](const httplib::Request &req, httplib::Response &res) {
                const bool signedOk = BusinessApiServer::signatureValid(req, BusinessApiServer::kDefaultKey);
                std::lock_guard<std::mutex> lock(mutex);
                ++queries;
                res.status = signedOk ? 200 : 403;
                res.set_content(answer, "application/json");
            });
        server.start();
        VrelDeployment d;
        // All three addresses lead to the same server, so a query lands here whichever one the
        // HTTP manager picks.
        d.apiAddresses = {server.baseUrl(), server.baseUrl(), server.baseUrl()};
        d.eventEndpoint = server.baseUrl();
        d.mainEndpoint = server.baseUrl();
        d.responseVerificationKeyPem = BusinessApiServer::answerPublicKeyPem();
        VrelDeployment::set(d);
        VrelBusinessEntry::getHttpManager()->setAddresses(d.apiAddresses);
        VrelBusinessEntry::getHttpManager()->resetAddressIndex();

        limits = std::make_unique<BizCommon::ZentrikConfig>(BizCommon::ZentrikConfig::kClientKind);
        // Only a raw pointer is handed over and the fixture stays the owner, so TearDown must
        // clear it before limits is destroyed.
        ReportEnv::setLimitsForTest(limits.get());
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
    }
    void TearDown() override {
        // Runs after each test, including those that never started the process.
        standIn.kill();
        app->uninit();
        app.reset();
        IPCApi::instance().reset();
        ReportEnv::setLimitsForTest(nullptr);
        pump(20);
        // Deferred deletions are not reliably run by pumping events outside a running loop, so
        // they are flushed explicitly. The server stops only afterwards and can still answer
        // during the pump.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        server.stop();
    }

    // An answer carrying these configurations as new documents.
    void answerWith(const std::map<std::string, std::string> &configures) {
        // The map iterates by name, so app_viewscreen_limit precedes event_report_limit in the
        // answer however a test lists them.
        std::string data;
        for (const auto &[name, text] : configures) {
            std::string escaped;
            for (char c : text) {
                // Each configuration travels as a JSON string inside the JSON answer: {"e":1} is
                // sent as {\"e\":1}. Only quotes and backslashes are escaped, so texts must hold
                // no line breaks or other control characters.
                if (c == '"' || c == '\\') {
                    escaped += '\\';
                }
                escaped += c;
            }
            data += (data.empty() ? "" : ",") +
                    ("\"" + name + "\":{\"version\":\"1\",\"status\":0,\"data\":\"" + escaped + "\"}");
        }
        std::lock_guard<std::mutex> lock(mutex);
        answer = R"({"code":0,"msg":"ok","data":{)" + data + "}}";
    }
    int queryCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return queries;
    }

    BusinessApiServer server;
    std::mutex mutex;
    // Until answerWith() is called, queries succeed but carry no configurations.
    std::string answer = R"({"code":0,"msg":"ok","data":{}})";
    int queries = 0;
    std::unique_ptr<BizCommon::ZentrikConfig> limits;
    quillon::test::UiTaskSink sink;
    std::unique_ptr<CoreApplication> app;
    quillon::test::StandInProcess standIn;
};

} // namespace

TEST_F(ReportConfigTest, AppliesPageLimitsThenEventLimitsAndForwardsTheEventText) {
    const std::string events = R"({"blocked_event":0})";
    answerWith({{"event_report_limit", events}, {"app_viewscreen_limit", R"({"blocked_page":0})"}});
    std::vector<std::string> order;
    ReportConfigCenter center;
    QObject::connect(&center, &ReportConfigCenter::sigZentrikAppViewLimitArrived,
                     [&](const QString &) { order.push_back("pages"); });
    QObject::connect(&center, &ReportConfigCenter::sigZentrikConfigArrived,
                     [&](const QString &) { order.push_back("events"); });
    std::vector<QString> forwarded;
    QObject::connect(&center, &ReportConfigCenter::sigServerRefreshZentrikConfig,
                     [&](const QString &data) { forwarded.push_back(data); });

    ASSERT_NE(center.refreshTimer(), nullptr);
    // 24 * 60 * 60 * 1000 ms, so the default interval is one day.
    EXPECT_EQ(center.refreshTimer()->interval(), 86400000);
    EXPECT_TRUE(center.refreshTimer()->isActive());
    ASSERT_TRUE(waitFor([&] { return forwarded.size() == 1; }));
    // Leaves time for a surplus query or a second forward to turn up before the exact counts are
    // checked.
    pump(50);
    EXPECT_EQ(queryCount(), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"pages", "events"}));
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].toStdString(), events);
    // A limit of 0 blocks from the first report. Events are looked up by their own name, pages as
    // the second argument of $AppViewScreen, and a name without a limit passes.
    EXPECT_FALSE(limits->checkReportedData("blocked_event", "", false));
    EXPECT_FALSE(limits->checkReportedData("$AppViewScreen", "blocked_page", false));
    EXPECT_TRUE(limits->checkReportedData("other_event", "", false));
}

TEST_F(ReportConfigTest, OnlyPageLimitsForwardNothingAndEmptyTextsChangeNothing) {
    answerWith({{"app_viewscreen_limit", R"({"blocked_page":0})"}});
    int forwarded = 0;
    ReportConfigCenter center;
    QObject::connect(&center, &ReportConfigCenter::sigServerRefreshZentrikConfig, [&] { ++forwarded; });
    // Nothing is forwarded for page limits, so the wait watches the limit itself take effect.
    ASSERT_TRUE(waitFor([&] { return !limits->checkReportedData("$AppViewScreen", "blocked_page", false); }));
    pump(100);
    EXPECT_EQ(forwarded, 0);

    // Capturing starts only after the first answer has been handled, so the messages found below
    // belong to the two empty arrivals.
    quillon::test::LogCapture log;
    emit center.sigZentrikConfigArrived(QString());
    emit center.sigZentrikAppViewLimitArrived(QString());
    pump(50);
    EXPECT_TRUE(log.has("info", "queryConfigure event_report_limit failed"));
    EXPECT_TRUE(log.has("info", "queryConfigure app_viewscreen_limit failed"));
    EXPECT_EQ(forwarded, 0);
    // The limit applied earlier survives the empty text.
    EXPECT_FALSE(limits->checkReportedData("$AppViewScreen", "blocked_page", false));
}

TEST_F(ReportConfigTest, RefreshTimerQueriesAgainAndAGoneCentreDropsTheAnswer) {
    answerWith({{"event_report_limit", R"({"e":1})"}});
    {
        ReportConfigCenter center(50);
        // At a 50 ms interval, three queries mean that the timer has repeated and not just fired
        // once.
        ASSERT_TRUE(waitFor([&] { return queryCount() >= 3; }));
        center.stopRefreshTimer();
        EXPECT_EQ(center.refreshTimer(), nullptr);
    }
    // Answers still in flight find the centre gone.
    pump(200);
}

TEST_F(ReportConfigTest, ForwardedLimitsReachTheServiceAsCommand20) {
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    IpcSvrProxy *proxy = app->getIpcSvrProxy();
    proxy->setPollIntervals(50, 400);
    proxy->tryConnectServer();
    // The connection has to stand before the centre exists, so that the forwarded text finds a
    // live service.
    ASSERT_TRUE(waitFor([&] { return proxy->isConnected(); }));

    const std::string events = R"({"client_heart_beat":48})";
    answerWith({{"event_report_limit", events}});
    ReportConfigCenter center;
    // Connected before the event loop runs again, hence ahead of the queued arrival that triggers
    // the forward.
    connectRefreshToService(&center);
    std::vector<QJsonObject> lines;
    // Each poll rereads the whole record, and the last reading stays in lines for the check below.
    ASSERT_TRUE(waitFor([&] {
        lines = standIn.recorded();
        return std::any_of(lines.begin(), lines.end(), [](const QJsonObject &o) { return o["cmd"].toInt() == 20; });
    }));
    for (const QJsonObject &o : lines) {
        if (o["cmd"].toInt() == 20) {
            EXPECT_EQ(o["data"].toString().toStdString(), events);
        }
    }
}

TEST(ReportedFileCleanUp, DeletesPastAndImpossibleDatesOnly) {
    const std::filesystem::path folder(IniText::toUtf8(BizCommon::ZentrikConfig::zentrikFolder()));
    std::filesystem::create_directories(folder);
    // 2024-06-15 20:00 UTC is already 2024-06-16 in UTC+8, the date files are named by.
    const auto now = std::chrono::system_clock::from_time_t(1718481600);
    // The file of 20240615 tells the two time zones apart: by the UTC date it would be today's and
    // stay. Month 13, day 50 has eight digits but is no date, so that file goes, whereas
    // client_reported_x has no digits and stays. Today's and future dates, other prefixes and
    // other extensions are kept too.
    const struct {
        const char *name;
        bool kept;
    } files[] = {
        {"client_reported_20240101.ini", false}, {"server_reported_20240102.ini", false},
        {"client_reported_20241350.ini", false}, {"client_reported_20240615.ini", false},
        {"client_reported_20240616.ini", true},  {"server_reported_20240617.ini", true},
        {"client_reported_x.ini", true},         {"zentrik_config.ini", true},
        {"client_reported_20240101.txt", true},  {"other_reported_20240101.ini", true},
    };
    for (const auto &f : files) {
        // The temporary stream closes at the end of the statement, so no open handle hinders the
        // removal.
        std::ofstream(folder / f.name) << "[x]\r\n";
    }
    ReportConfigCenter::removeExpiredReportedFiles(now);
    for (const auto &f : files) {
        EXPECT_EQ(std::filesystem::exists(folder / f.name), f.kept) << f.name;
    }
}

TEST(ReportedFileCleanUp, DateParsing) {
    // The name is passed without its extension. Seven digits, a doubled underscore or letters
    // among the digits each give an invalid date.
    EXPECT_EQ(parseReportedFileDate("client_reported_20240131"), QDate(2024, 1, 31));
    EXPECT_FALSE(parseReportedFileDate("client_reported_2024013").isValid());
    EXPECT_FALSE(parseReportedFileDate("client__reported_20240131").isValid());
    EXPECT_FALSE(parseReportedFileDate("client_reported_2024ab31").isValid());
}

// The interface the windows and the analytics start-up connect to, and the
// queued delivery of arrivals: a slot runs in the owner's event loop, never
// inside the emitting call.
TEST_F(ReportConfigTest, InterfaceAndQueuedArrivals) {
    const QMetaObject &meta = ReportConfigCenter::staticMetaObject;
    EXPECT_STREQ(meta.superClass()->className(), "QObject");
    // The comparison includes order and access, so adding, moving or renaming a signal or slot
    // means updating this list.
    EXPECT_EQ(quillon::test::ownMethods(meta),
              (QStringList{"signal public sigZentrikConfigArrived(QString data)",
                           "signal public sigZentrikAppViewLimitArrived(QString data)",
                           "signal public sigServerRefreshZentrikConfig(QString data)",
                           "slot private startZentrikConfig()", "slot private onZentrikConfigArrived(QString data)",
                           "slot private onZentrikAppViewLimitArrived(QString data)"}));
    EXPECT_TRUE(quillon::test::ownProperties(meta).isEmpty());

    ReportConfigCenter center;
    // Lets the centre's own query finish first; its answer is empty, so the only arrival counted
    // below is the one emitted by hand.
    pump(50);
    std::vector<QString> forwarded;
    QObject::connect(&center, &ReportConfigCenter::sigServerRefreshZentrikConfig,
                     [&](const QString &data) { forwarded.push_back(data); });
    emit center.sigZentrikConfigArrived(R"({"late_event":0})");
    // A direct connection would already have forwarded the text during the emit.
    EXPECT_TRUE(forwarded.empty());
    ASSERT_TRUE(waitFor([&] { return forwarded.size() == 1; }));
    EXPECT_EQ(forwarded[0].toStdString(), R"({"late_event":0})");
}
