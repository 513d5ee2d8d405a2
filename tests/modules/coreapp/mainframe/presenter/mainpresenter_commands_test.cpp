/*
 * Drives the main presenter's outgoing calls and checks what reaches the business server, the
 * service process and the mocked window. Replies are set with answer() before the request goes
 * out, or held back until released. Results come back as posted tasks, so the tests let the event
 * loop run through settle() or pump() before they compare. waitAllRequests() finishes the network
 * part while a posted result can still be waiting for the loop, and some tests destroy the
 * presenter in that gap to see late results dropped.
 */
#include <algorithm>

#include <QCoreApplication>
#include <QThread>

#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/data/business_data.h"
#include "platform/registry.h"
#include "platform/sysroot.h"
#include "presenter_fixture.h"
#include "support/fake_processes.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"

namespace presenter_test {
namespace {

using ::testing::_;

// Both flags and cpcAppId are set away from what a default context sends, so a remembered boot
// such as 2|true|true|cpc|first cannot be mistaken for the default 1|false|false||.
CloudPcNetworkSpeedContext turnOn(const char *deviceId, uint32_t strategy, const char *dappId) {
    CloudPcNetworkSpeedContext context;
    context.deviceId = deviceId;
    context.strategy = strategy;
    context.enableBootWhenBalanceInsufficient = true;
    context.forceBootWithoutDisk = true;
    context.cpcAppId = "cpc";
    context.dappId = dappId;
    return context;
}

class CommandsTest : public PresenterTest {
protected:
    // The boot parameters sent for one cloud PC, sorted, waiting for `n` of them.
    std::vector<std::string> boots(const std::string &deviceId, size_t n) {
        std::vector<Seen> seen;
        settle([&] {
            seen = requestsFor(apiPath(VrelApiPath::kCloudPcBoot, deviceId));
            // More than n requests also end the wait, and the surplus then shows up in the
            // caller's exact comparison.
            return seen.size() >= n;
        });
        std::vector<std::string> out;
        for (const Seen &s : seen) {
            // The text holds strategy, two flags, cpcAppId and dappId, so strategy 4 with dappId
            // "second" becomes 4|true|true|cpc|second.
            out.push_back(bootParameters(s.body));
        }
        // The pool sends them side by side.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CommandsTest, RestoreUsesTheLastParametersOfTheCloudPcOrTheDefaults) {
    LogCapture log;
    presenter().turnOnCloudPc(turnOn("pc-1", 2, "first"));
    presenter().turnOnCloudPc(turnOn("pc-1", 4, "second"));
    presenter().restoreCloudPc("pc-1");
    // "second" appears twice, once from its own turn-on and once from the restore, which takes the
    // latest parameters and not the first ones.
    EXPECT_EQ(boots("pc-1", 3),
              (std::vector<std::string>{"2|true|true|cpc|first", "4|true|true|cpc|second", "4|true|true|cpc|second"}));
    EXPECT_TRUE(log.has("info", "restoreCloudPc, has config, device id:pc-1"));

    presenter().restoreCloudPc("pc-never");
    EXPECT_EQ(boots("pc-never", 1), (std::vector<std::string>{"1|false|false||"}));
    EXPECT_TRUE(log.has("info", "restoreCloudPc, no config, device id:pc-never"));
    // Nothing was remembered for it.
    presenter().restoreCloudPc("pc-never");
    // The count of two shows that restoring with defaults does not store those defaults as the
    // cloud PC's last parameters.
    EXPECT_EQ(log.count("restoreCloudPc, no config, device id:pc-never"), 2);

    // A turn-on that its speed check let through remembers nothing new.
    presenter().turnOnCloudPc(turnOn("pc-2", 5, "asked"));
    UploadCloudPcNetworkSpeedResultResponse answer;
    // With this tag the presenter takes the answer as belonging to a waiting turn-on and goes on
    // to boot with bootRequest.
    answer.callerTag = static_cast<NetworkSpeedTaskType>(2);
    answer.code = 0;
    answer.bootRequest = turnOn("pc-2", 6, "continued");
    presenterModel().eventUploadCloudPcNetworkSpeedResultFinished.notify(nullptr, answer);
    presenter().restoreCloudPc("pc-2");
    // Strategy 5 is sent by the turn-on and again by the restore, strategy 6 by the continued boot
    // between them. Had the continued boot been remembered, there would be two lines with 6.
    EXPECT_EQ(boots("pc-2", 3), (std::vector<std::string>{"5|true|true|cpc|asked", "5|true|true|cpc|asked",
                                                          "6|true|true|cpc|continued"}));
}

TEST_F(CommandsTest, ReconnectFindsTheServiceOfThisHostOrStartsIt) {
    quillon::test::StandInProcess standIn;
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    proxy_->setPollIntervals(50, 400);
    proxy_->tryConnectServer();
    ASSERT_TRUE(settle([&] { return proxy_->isConnected(); }));
    presenter();
    // A running service belongs to a host by the QUILLON_SYSROOT in its environment. The two maps
    // let the fake processes pass for a service of this host or of another one.
    const std::map<std::string, std::string> here{{"QUILLON_SYSROOT", platform::sysrootPath().string()}};
    const std::map<std::string, std::string> elsewhere{{"QUILLON_SYSROOT", "/tmp/another-host"}};
    LogCapture log;
    {
        // The service runs under a name that differs in case only.
        quillon::test::FakeProcessApi processes;
        processes.add(900, "quillonLITEservice");
        // Being of this host and matching by name, the process counts as the running service, so
        // nothing may be started.
        processes.environments[900] = here;
        presenter().reconnectSignalServer();
        presenter().terminateControlledConnection();
    }
    std::vector<int> commands;
    ASSERT_TRUE(settle([&] {
        commands.clear();
        for (const QJsonObject &line : standIn.recorded()) {
            commands.push_back(line.value("cmd").toInt());
        }
        // Only command 9 is waited for. Command 12 is then looked up in the same snapshot, which
        // the predicate rebuilt from the full recording.
        return std::count(commands.begin(), commands.end(), 9) == 1;
    }));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 12), 1);
    EXPECT_EQ(log.count("Failed to find server, start service."), 0);
    standIn.kill();
    {
        // Only a service process of another host runs: the registered service is started.
        quillon::test::FakeProcessApi processes;
        processes.add(901, "QuillonService");
        processes.environments[901] = elsewhere;
        processes.add(902, "QuillonLiteService");
        processes.environments[902] = elsewhere;
        presenter().reconnectSignalServer();
        EXPECT_TRUE(log.has("error", "[MainPresenter::reconnectSignalServer]")) << log.text();
        EXPECT_TRUE(log.has("error", "Failed to find server, start service."));
        ASSERT_EQ(processes.spawned.size(), 1u);
        EXPECT_EQ(processes.spawned[0][0], standIn.executable().string());
    }
}

// The service processes of this host, by either name.
std::vector<uint32_t> serviceProcessesHere() {
    std::vector<uint32_t> out;
    for (const char *name : {"QuillonLiteService.exe", "QuillonService.exe"}) {
        for (const platform::ProcessInfo &p : platform::findProcessesByName(name)) {
            // Services of other sysroots on the same machine carry the same names. The caller
            // terminates what it gets from here, so they must be left out.
            if (platform::isProcessOfThisSysroot(p.pid)) {
                out.push_back(p.pid);
            }
        }
    }
    return out;
}

TEST_F(CommandsTest, WithoutAnyServiceTheRegisteredOneIsStarted) {
    quillon::test::StandInProcess standIn;
    // Installed but not started: the lookup finds no running service, while the service manager
    // has one to start.
    ASSERT_TRUE(standIn.install());
    LogCapture log;
    presenter().reconnectSignalServer();
    EXPECT_TRUE(log.has("error", "Failed to find server, start service."));
    // The service manager started the stand-in: the pipe comes up.
    proxy_->setPollIntervals(50, 400);
    proxy_->tryConnectServer();
    EXPECT_TRUE(settle([&] { return proxy_->isConnected(); }));
    // The service manager started it, so no handle of the test ends it.
    const std::vector<uint32_t> started = serviceProcessesHere();
    EXPECT_EQ(started.size(), 1u);
    for (uint32_t pid : started) {
        platform::processApi().terminate(pid);
    }
}

TEST_F(CommandsTest, DirectCallsShowTheirResultsOnTheGuiThread) {
    // A status of 200 with code 7 checks that the window gets the code and message from the body
    // unchanged.
    answer(apiPath(VrelApiPath::kDeviceReboot, "dev-r"), 200, R"({"code":7,"msg":"offline"})");
    answer(apiPath(VrelApiPath::kDeviceWakeOnLanReq, "dev-w"), 200,
           R"({"code":0,"msg":"ok","data":{"assist_count":2}})");
    answer(apiPath(VrelApiPath::kTransportRpcRequest, "dev-s"), 200, R"({"code":0,"msg":"sent","data":{}})");
    const QThread *gui = QCoreApplication::instance()->thread();
    std::vector<const QThread *> threads;
    // Each callback notes the thread it runs on. A result delivered straight from a worker thread
    // would leave a different pointer in the list.
    auto onGui = [&threads] { threads.push_back(QThread::currentThread()); };
    EXPECT_CALL(view_, onDeviceRebootResult(7, "offline")).WillOnce(onGui);
    EXPECT_CALL(view_, onWakeOnLanResult("dev-w", _)).WillOnce([&](const std::string &, const WakeDeviceResponse &r) {
        onGui();
        EXPECT_EQ(r.code, 0);
    });
    EXPECT_CALL(view_, onNotifyDeviceShutdownResult(0, _)).WillOnce(onGui);
    presenter().sendDeviceReboot("dev-r");
    presenter().sendWakeOnLanRequest("dev-w");
    presenter().sendNotifyDeviceShutdown("dev-s");
    ASSERT_TRUE(settle([&] { return threads.size() == 3; }));
    EXPECT_EQ(threads, (std::vector<const QThread *>(3, gui)));
    const auto rpc = requestsFor(apiPath(VrelApiPath::kTransportRpcRequest, "dev-s"));
    ASSERT_EQ(rpc.size(), 1u);
    EXPECT_EQ(jsonMember(rpc[0].body, "p"), "shutdown") << rpc[0].body;
}

TEST_F(CommandsTest, ResultsForAGonePresenterAreDropped) {
    presenter();
    // The requests go out while the presenter lives, but their answers are kept back until it has
    // been destroyed.
    holdAnswers();
    presenter().sendDeviceReboot("dev-r");
    presenter().sendWakeOnLanRequest("dev-w");
    presenter().sendNotifyDeviceShutdown("dev-s");
    LogCapture log;
    presenter_.reset();
    releaseAnswers();
    // The order matters: first all answers finish, then pump() runs whatever they posted. Checking
    // the window earlier could miss a late call.
    VrelBusinessFacade::waitAllRequests();
    pump(50);
    EXPECT_TRUE(view_.calls.empty());
    // Three results are dropped but one line is written. The next test gets the same line from the
    // shutdown notice alone.
    EXPECT_EQ(log.count("ptrThis is null"), 1) << log.text();
}

TEST_F(CommandsTest, ShutdownResultQueuedForAGonePresenterWritesOneLine) {
    presenter().sendNotifyDeviceShutdown("dev-s");
    // The answer is posted but not yet run when the presenter goes.
    VrelBusinessFacade::waitAllRequests();
    LogCapture log;
    presenter_.reset();
    pump(50);
    EXPECT_TRUE(view_.calls.empty());
    // Still one line: the drop is logged once whether the presenter goes before the answer arrives
    // or after its result was posted.
    EXPECT_EQ(log.count("ptrThis is null"), 1) << log.text();
}

TEST_F(CommandsTest, DeleteAndRenameJudgeTheirAnswer) {
    // Code 0 with status 404 must still count as a failed delete, which the window line shows as a
    // leading 0.
    answer(apiPath(VrelApiPath::kDeviceUnbind, "dev-1"), 404, R"({"code":0,"msg":"gone"})");
    answer(VrelApiPath::kDevice + "/dev-2", 200, R"({"code":0,"msg":"ok","data":{"device_id":"dev-2","alias":"N"}})");
    answer(VrelApiPath::kDevice + "/dev-3", 200, R"({"code":12,"msg":"taken"})");
    LogCapture log;
    presenter().deleteDevice("dev-1", true);
    presenter().renameDevice("dev-2", u"Näme", 42);
    presenter().renameDevice("dev-3", u"Other", 7);
    ASSERT_TRUE(settle([&] { return view_.calls.size() == 3; }));
    // The three requests may finish in any order, so the calls are sorted before the comparison.
    std::sort(view_.calls.begin(), view_.calls.end());
    EXPECT_EQ(view_.calls,
              (std::vector<std::string>{"onDeleteDeviceResult 0 dev-1 1", "onRenameDeviceResult 0 dev-3 Other 7",
                                        "onRenameDeviceResult 1 dev-2 Näme 42"}));
    EXPECT_TRUE(log.has("info", "dev-1, deleteDevice httpStatusCode: 404, code: 0, error: gone")) << log.text();
    EXPECT_TRUE(log.has("info", "Other, renameDevice httpStatusCode: 200, code: 12, error: taken"));
    // Two renames ran, but only the refused one writes this line; the successful one is reported
    // to the window alone.
    EXPECT_EQ(log.count("renameDevice httpStatusCode"), 1);
}

TEST_F(CommandsTest, CloudDisksWithAndWithoutAModel) {
    // The one disk is expired and bind_map is empty; the expired mark has to come through as
    // boundDiskExpired in the result.
    answer("/api/v1/cloud_pc/disks", 200,
           R"({"code":0,"msg":"ok","data":{"disks":{"a":{"disk_id":"k1","device_id":"dev","is_expired":true}},)"
           R"("bind_map":{}}})");
    presenter().queryCloudDiskForDevice("dev");
    std::vector<CloudDisk::DeviceDiskQueryResult> mine;
    presenter().queryCloudDiskForDevice("dev",
                                        [&mine](const CloudDisk::DeviceDiskQueryResult &r) { mine.push_back(r); });
    // An empty callback must be tolerated when the answer arrives.
    presenter().queryCloudDiskForDevice("dev", nullptr);
    std::vector<std::pair<int32_t, size_t>> lists;
    presenter().queryCloudDisks(
        [&lists](int32_t code, const std::vector<CloudDiskItem> &disks) { lists.emplace_back(code, disks.size()); });
    ASSERT_TRUE(settle([&] { return view_.calls.size() == 1 && mine.size() == 1 && lists.size() == 1; }));
    EXPECT_EQ(view_.calls[0], "onCloudDiskForDevice 0 1110 k1");
    EXPECT_TRUE(mine[0].boundDiskExpired);
    EXPECT_EQ(lists[0], std::make_pair(0, size_t{1}));

    // Without a model: the first form logs, the second answers -1 at once,
    // and the disk list is not asked for.
    presenter().bindModelEvents(nullptr);
    ASSERT_EQ(presenter().getModel(), nullptr);
    // Requests of the first half have to be finished before they are counted; a late one would
    // look like a request made without a model.
    VrelBusinessFacade::waitAllRequests();
    const size_t asked = requests().size();
    LogCapture log;
    presenter().queryCloudDiskForDevice("dev");
    EXPECT_TRUE(log.has("info", "MainPresenter::queryCloudDiskForDevice model_ is null, skip"));
    presenter().queryCloudDiskForDevice("dev",
                                        [&mine](const CloudDisk::DeviceDiskQueryResult &r) { mine.push_back(r); });
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[1].code, -1);
    EXPECT_FALSE(mine[1].hasDisks);
    presenter().queryCloudDisks(
        [&lists](int32_t code, const std::vector<CloudDiskItem> &disks) { lists.emplace_back(code, disks.size()); });
    presenter().turnOnCloudPc(turnOn("pc-x", 2, "d"));
    presenter().restoreCloudPc("pc-x");
    pump(50);
    // Without a model queryCloudDisks does not call its callback either, so only the entry from
    // the first half is there.
    EXPECT_EQ(lists.size(), 1u);
    // This covers the turn-on and the restore too: neither sends a boot request without a model.
    EXPECT_EQ(requests().size(), asked);
}

TEST_F(CommandsTest, DiskAnswerForAGonePresenterIsSkippedWithALine) {
    presenter().queryCloudDiskForDevice("dev");
    // The answer has arrived and its callback is queued, so the reset below comes between the two.
    VrelBusinessFacade::waitAllRequests();
    LogCapture log;
    presenter_.reset();
    ASSERT_TRUE(settle([&] {
        return log.count("MainPresenter::queryCloudDiskForDevice callback: presenter or window destroyed, skip") == 1;
    }));
    EXPECT_TRUE(view_.calls.empty());
}

TEST_F(CommandsTest, NotifyUserSendsTheBodyForTheSignedInUser) {
    // The user id ends the request path, so it has to be set before the send.
    app_->getBusinessData()->setUserId("user-5");
    presenter().sendNotifyUser(R"({"hello":1})");
    ASSERT_TRUE(settle([&] { return requestsFor(VrelApiPath::kRoomNotifyUser + "user-5").size() == 1; }));
    EXPECT_EQ(requestsFor(VrelApiPath::kRoomNotifyUser + "user-5")[0].body, R"({"hello":1})");
}

TEST_F(CommandsTest, PartnersAreRecordedNewestFirstAndTheWindowToldOnConnect) {
    // Recording a partner this way changes the list silently; only a connection tells the window.
    presenter().updatePartner("quiet", "q-code");
    EXPECT_TRUE(view_.calls.empty());
    presenter().onPartnerConnected("peer-1", "peer-1");
    EXPECT_EQ(view_.calls, std::vector<std::string>{"onPartnerListChanged"});
    const auto list = presenter().getPartnerList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, u"peer-1");
    EXPECT_EQ(list[1], std::make_pair(std::u16string(u"quiet"), std::u16string(u"q-code")));
    presenter().removePartner("quiet");
    EXPECT_EQ(presenter().getPartnerList().size(), 1u);

    presenter().onQuerySignalServerError(true, 1005, "dev-9", u"no route");
    // The bool argument is the second figure, 1 for true here; the next test passes false and gets
    // 0.
    EXPECT_EQ(view_.calls.back(), "onSignalServerError 0 1 1005 dev-9 no route");
}

TEST_F(CommandsTest, TheControlPresenterReachesItThroughTheCoreApplication) {
    auto shared = std::make_shared<MainPresenter>(&view_, nullptr);
    app_->setMainPresenter(shared);
    // The application hands out a weak reference, so callers must lock it. If the lock failed, the
    // calls would be skipped and the comparison below would fail.
    if (auto main = CoreApplication::getMainPresenter().lock()) {
        main->recordPartner("peer-7", "peer-7");
        main->showConnectError(false, 3, "peer-7", u"refused");
    }
    EXPECT_EQ(view_.calls,
              (std::vector<std::string>{"onPartnerListChanged", "onSignalServerError 0 0 3 peer-7 refused"}));
    EXPECT_EQ(shared->getPartnerList().front().first, u"peer-7");
    // The locked copy ended with the if block, so this drops the last owner. An owning reference
    // kept by the application would leave the presenter alive here.
    shared.reset();
    EXPECT_TRUE(CoreApplication::getMainPresenter().expired());
}

} // namespace
} // namespace presenter_test
