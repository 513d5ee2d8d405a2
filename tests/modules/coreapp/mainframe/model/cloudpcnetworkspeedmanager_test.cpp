#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <Poco/Delegate.h>
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "ipc/ipc_api.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/mainframe/model/cloudpcnetworkspeedmanager.h"
#include "support/fake_network_list.h"
#include "support/log_capture.h"
#include "support/udp_echo_server.h"
#include "support/ui_task_sink.h"

using quillon::test::FakeNetworkList;
using quillon::test::UdpEchoServer;
using Clock = std::chrono::steady_clock;

namespace {

void pumpFor(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

CloudPcSpeedInfo echoInfo(uint32_t port, std::map<std::string, std::string> udpIp, std::vector<std::string> regions) {
    CloudPcSpeedInfo info;
    info.method = "echo";
    info.udpPort = port;
    info.udpIp = std::move(udpIp);
    info.regions = std::move(regions);
    return info;
}

CloudPcNetworkSpeedTask speedTask(const std::string &session, std::vector<CloudPcSpeedInfo> infos = {}) {
    CloudPcNetworkSpeedTask task;
    task.sessionId = session;
    task.speedInfos = std::move(infos);
    task.type = NetworkSpeedTaskType::NetworkChange;
    task.context.deviceId = "cpc-" + session;
    task.context.strategy = 1;
    return task;
}

class SpeedManagerTest : public ::testing::Test {
protected:
    using Intervals = CloudPcNetworkSpeedManager::Intervals;

    SpeedManagerTest() {
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        list->set(wifi);
        list->set(FakeNetworkList::network(2, u"eth0", kOnline));
        EXPECT_TRUE(networks.Start());
    }
    ~SpeedManagerTest() override {
        if (manager) {
            unsubscribe();
        }
        manager.reset();
        checker.reset();
        networks.Stop();
        app->uninit();
        app.reset();
        IPCApi::instance().reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void make(Intervals intervals, int maxThreads = 6) {
        checker = std::make_unique<network::NetworkCheckerManager>(maxThreads);
        manager = std::make_unique<CloudPcNetworkSpeedManager>(*checker, networks, intervals);
        manager->cloudPcNetworkSpeedResultEvent += Poco::delegate(this, &SpeedManagerTest::onResult);
        manager->networkSpeedTaskTypeEvent += Poco::delegate(this, &SpeedManagerTest::onTaskType);
    }
    void unsubscribe() {
        manager->cloudPcNetworkSpeedResultEvent -= Poco::delegate(this, &SpeedManagerTest::onResult);
        manager->networkSpeedTaskTypeEvent -= Poco::delegate(this, &SpeedManagerTest::onTaskType);
    }

    // Flips wlan0's internet flag while eth0 keeps the machine online.
    void flipNetwork() {
        online = !online;
        const int32_t connectivity = online ? kOnline : platform::kConnectivityIpv4Subnet;
        list->set(FakeNetworkList::network(1, u"wlan0", connectivity));
        list->raiseConnectivityChanged(wifi.id, connectivity);
    }

    void onResult(const void *, CloudPcNetworkSpeedResult &result) {
        EXPECT_TRUE(CoreApplication::isMainThread());
        results.push_back(result);
        queues.emplace_back(manager->runningTaskCount(), manager->pendingTaskCount());
    }
    void onTaskType(const void *, NetworkSpeedTaskType &type) {
        std::lock_guard<std::mutex> lock(mutex);
        taskTypes.push_back(type);
        taskTypeTimes.push_back(Clock::now());
        if (onTaskTypeRaised) {
            onTaskTypeRaised(type);
        }
    }
    size_t taskTypeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return taskTypes.size();
    }

    static constexpr int32_t kOnline = platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv4Internet;
    quillon::test::UiTaskSink sink;
    std::unique_ptr<CoreApplication> app;
    std::shared_ptr<FakeNetworkList> list = std::make_shared<FakeNetworkList>();
    platform::NetworkProperties wifi = FakeNetworkList::network(1, u"wlan0", kOnline);
    bool online = true;
    network::NetworkManager networks{[this] { return list; }};
    std::unique_ptr<network::NetworkCheckerManager> checker;
    std::unique_ptr<CloudPcNetworkSpeedManager> manager;

    std::vector<CloudPcNetworkSpeedResult> results; // GUI thread only
    std::vector<std::pair<size_t, size_t>> queues;  // running and pending tasks as each result is raised
    std::mutex mutex;
    std::vector<NetworkSpeedTaskType> taskTypes;
    std::vector<Clock::time_point> taskTypeTimes;
    std::function<void(NetworkSpeedTaskType)> onTaskTypeRaised;
};

} // namespace

TEST_F(SpeedManagerTest, ABurstOfNetworkChangesGivesOneTaskRequestOneIntervalAfterTheLast) {
    quillon::test::LogCapture log;
    // Long beside the 100 ms between notices: on a busy machine a notice may
    // come a few hundred ms late, and the three must still be one burst.
    constexpr int kQuietMs = 2000;
    make(Intervals{kQuietMs, 30000, 1000});
    flipNetwork();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flipNetwork();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken before the notice: the interval runs from when the manager got it,
    // and the call itself may take a while on a busy machine.
    const auto third = Clock::now();
    flipNetwork();
    EXPECT_TRUE(log.has("info", "receive need network check event, add list, size:3"));
    ASSERT_TRUE(pumpUntil([&] { return taskTypeCount() == 1; }));
    pumpFor(600);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(taskTypes.size(), 1u);
    EXPECT_EQ(taskTypes[0], NetworkSpeedTaskType::NetworkChange);
    EXPECT_GE(taskTypeTimes[0] - third, std::chrono::milliseconds(kQuietMs));
    EXPECT_TRUE(log.has("info", "start network speed task, type:1"));

    // A timer run with nothing recorded raises nothing.
    manager->OnNetworkChangeTaskCheckTimer();
    EXPECT_EQ(taskTypes.size(), 1u);
}

TEST_F(SpeedManagerTest, AtMostTwoChecksRunAndTheThirdStartsAfterTheFirstResult) {
    make(Intervals{});
    manager->PushNetworkSpeedTask(speedTask("a"));
    manager->PushNetworkSpeedTask(speedTask("b"));
    manager->PushNetworkSpeedTask(speedTask("c"));
    EXPECT_EQ(manager->runningTaskCount(), 2u);
    EXPECT_EQ(manager->pendingTaskCount(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 3; }));
    // When the first result was raised the third still waited; it started right
    // after, so it was running when the second result came.
    ASSERT_EQ(queues.size(), 3u);
    EXPECT_EQ(queues[0], std::make_pair(size_t(1), size_t(1)));
    EXPECT_EQ(queues[1], std::make_pair(size_t(1), size_t(0)));
    EXPECT_EQ(queues[2], std::make_pair(size_t(0), size_t(0)));
    EXPECT_EQ(results[2].sessionId, "c");
    // A task without speed infos runs an empty check and yields no items.
    EXPECT_TRUE(results[2].results.empty());
    EXPECT_EQ(results[2].type, NetworkSpeedTaskType::NetworkChange);
    EXPECT_EQ(results[2].context.deviceId, "cpc-c");
    EXPECT_FALSE(results[2].force);
}

TEST_F(SpeedManagerTest, PingResultsAreMappedToRegions) {
    make(Intervals{});
    manager->PushNetworkSpeedTask(speedTask(
        "map", {echoInfo(7000, {{"r-b", "10.0.0.1"}, {"r-a", "10.0.0.1"}, {"r-c", "10.0.0.3"}, {"r-d", "10.0.0.4"}},
                         {"r-a", "r-b", "r-c", "r-d", "r-z"}),
                echoInfo(7001, {}, {"r-y"})}));
    network::PingCheckTaskResult ping;
    ping.task_id = "map";
    ping.results = {{"10.0.0.1", 7000, 23, 0.25}, {"10.0.0.4", 7000, -1, 1.0}};
    manager->HandlePingCheckTaskResult(ping);

    ASSERT_EQ(results.size(), 1u);
    const CloudPcNetworkSpeedResult &r = results[0];
    EXPECT_EQ(r.sessionId, "map");
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(r.results[0].method, "echo");
    EXPECT_EQ(r.results[0].regions, (std::vector<std::string>{"r-a", "r-b", "r-c", "r-d", "r-z"}));
    const std::map<std::string, uint32_t> latency{
        {"r-a", 23}, {"r-b", 23}, {"r-c", CloudPcNetworkSpeedManager::kUnreportedLatency}, {"r-d", 0xFFFFFFFFu}};
    const std::map<std::string, double> loss{{"r-a", 0.25}, {"r-b", 0.25}, {"r-c", 1.0}, {"r-d", 1.0}};
    EXPECT_EQ(r.results[0].latencyDetail, latency);
    EXPECT_EQ(r.results[0].lossRateDetail, loss);
    EXPECT_EQ(r.results[1].regions, (std::vector<std::string>{"r-y"}));
    EXPECT_TRUE(r.results[1].latencyDetail.empty());
    EXPECT_TRUE(r.results[1].lossRateDetail.empty());
    EXPECT_EQ(manager->runningTaskCount(), 0u);

    // The checker's own result for the finished task comes later and is ignored.
    pumpFor(1300);
    EXPECT_EQ(results.size(), 1u);

    network::PingCheckTask parsed;
    CloudPcNetworkSpeedManager::ParsePingCheckTask(
        speedTask("map", {echoInfo(7000, {{"x", "1.1.1.1"}, {"a", "2.2.2.2"}}, {}), echoInfo(7001, {}, {})}), parsed);
    EXPECT_EQ(parsed.task_id, "map");
    ASSERT_EQ(parsed.groups.size(), 2u);
    EXPECT_EQ(parsed.groups[0].protocol, 0);
    EXPECT_EQ(parsed.groups[0].port, 7000);
    EXPECT_EQ(parsed.groups[0].hosts, (std::vector<std::string>{"2.2.2.2", "1.1.1.1"})); // key order
    EXPECT_TRUE(parsed.groups[1].hosts.empty());
}

TEST_F(SpeedManagerTest, AResultOfAnUnknownTaskIsIgnoredAndTheNextPendingTaskStarts) {
    quillon::test::LogCapture log;
    make(Intervals{5000, 30000, 60000}, 1);
    // Another caller holds the only checker thread; its result names no task of ours.
    ASSERT_TRUE(checker->StartPingCheck(network::PingCheckTask{"foreign", {}}));
    manager->PushNetworkSpeedTask(speedTask("waiting"));
    EXPECT_EQ(manager->pendingTaskCount(), 1u);
    EXPECT_EQ(manager->runningTaskCount(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return log.has("info", "ping check result for no running task, task_id:foreign"); }));
    // The pool thread may still be finishing the foreign check when its result
    // is handled; then the start waits for the retry, which is a minute away.
    pumpUntil([&] { return manager->runningTaskCount() == 1; }, 200);
    if (manager->runningTaskCount() == 0) {
        manager->StartNextNetworkSpeedTask();
    }
    EXPECT_EQ(manager->runningTaskCount(), 1u);
    EXPECT_EQ(manager->pendingTaskCount(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].sessionId, "waiting");
}

TEST_F(SpeedManagerTest, ARefusedStartIsRetriedOnItsInterval) {
    quillon::test::LogCapture log;
    make(Intervals{5000, 30000, 50}, 1);
    UdpEchoServer slow({UdpEchoServer::Mode::Delay, 600});
    // Keeps the only thread for its whole window.
    ASSERT_TRUE(checker->StartPingCheck(network::PingCheckTask{"busy", {{0, slow.port(), {"127.0.0.1"}}}}));
    manager->PushNetworkSpeedTask(speedTask("retried"));
    pumpFor(300);
    EXPECT_GE(log.count("no thread available for ping check, task_id:retried"), 3);
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].sessionId, "retried");
}

TEST_F(SpeedManagerTest, ACheckWithoutAResultEndsAsFailedAfterTheTimeOut) {
    quillon::test::LogCapture log;
    make(Intervals{5000, 150, 1000});
    UdpEchoServer slow({UdpEchoServer::Mode::Delay, 600});
    manager->PushNetworkSpeedTask(speedTask("late", {echoInfo(slow.port(), {{"r-1", "127.0.0.1"}}, {"r-1"})}));
    manager->PushNetworkSpeedTask(speedTask("next"));
    manager->PushNetworkSpeedTask(speedTask("third"));
    ASSERT_TRUE(pumpUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results[0].sessionId, "late");
    ASSERT_EQ(results[0].results.size(), 1u);
    EXPECT_EQ(results[0].results[0].latencyDetail.at("r-1"), 0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(results[0].results[0].lossRateDetail.at("r-1"), 1.0);
    EXPECT_TRUE(log.has("warning", "network speed task time out, session_id:late"));
    // Its place went to the third task at once.
    EXPECT_EQ(manager->pendingTaskCount(), 0u);
    // The checker's late result finds no running task.
    ASSERT_TRUE(pumpUntil([&] { return log.has("info", "ping check result for no running task, task_id:late"); }));
    EXPECT_EQ(std::count_if(results.begin(), results.end(), [](auto &r) { return r.sessionId == "late"; }), 1);
}

TEST_F(SpeedManagerTest, AResultPostedAfterTheManagerIsGoneDoesNothing) {
    make(Intervals{});
    manager->PushNetworkSpeedTask(speedTask("gone"));
    network::PingCheckTaskResult ping;
    ping.task_id = "gone";
    const int posts = sink.uiPosts;
    manager->OnEventPingCheckTaskResult(nullptr, ping);
    EXPECT_EQ(sink.uiPosts, posts + 1);
    unsubscribe();
    manager.reset();
    pumpFor(50);
    EXPECT_TRUE(results.empty());
}

TEST_F(SpeedManagerTest, ANetworkChangeLeadsToMeasuredRegions) {
    make(Intervals{100, 30000, 1000});
    UdpEchoServer first;
    UdpEchoServer second({UdpEchoServer::Mode::DropEveryOther, 0, "127.0.0.3"});
    // The model's part: a task request becomes a speed task on the GUI thread.
    onTaskTypeRaised = [&](NetworkSpeedTaskType type) {
        postUiTask(
            [&, type] {
                CloudPcNetworkSpeedTask task =
                    speedTask("e2e", {echoInfo(first.port(), {{"north", "127.0.0.1"}}, {"north"}),
                                      echoInfo(second.port(), {{"south", "127.0.0.3"}}, {"south"})});
                task.type = type;
                manager->PushNetworkSpeedTask(task);
            },
            0, false);
    };
    flipNetwork();
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
    const CloudPcNetworkSpeedResult &r = results[0];
    EXPECT_EQ(r.sessionId, "e2e");
    EXPECT_EQ(r.type, NetworkSpeedTaskType::NetworkChange);
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_GE(r.results[0].latencyDetail.at("north"), 1);
    EXPECT_DOUBLE_EQ(r.results[0].lossRateDetail.at("north"), 0.0);
    EXPECT_GE(r.results[1].latencyDetail.at("south"), 1);
    EXPECT_DOUBLE_EQ(r.results[1].lossRateDetail.at("south"), 0.5);
    EXPECT_EQ(first.received(), 6);
    EXPECT_EQ(second.received(), 6);
}
