// The session helper's timers, statistics thread and connection report.
#include <algorithm>
#include <atomic>

#include "modules/coreapp/control/model/session_helper.h"
#include "modules/coreapp/streamer/streamer_fixture.h"
#include "modules/coreapp/utils/data_report/report_fixture.h"

namespace quillon::test {
namespace {

struct CountingSession : ISessionTimerTarget {
    void tryPbConnect() override {
        ++pbConnects;
        if (onPbConnect) {
            onPbConnect();
        }
    }
    void sendKbHeartbeat() override { ++heartbeats; }
    int pbConnects = 0;
    int heartbeats = 0;
    std::function<void()> onPbConnect;
};

class SessionHelperTest : public StreamerFixture {
protected:
    // The intervals are passed to the constructor, so they must be set before the helper is built.
    // They are a few milliseconds long so that several ticks fit into a short pump.
    void SetUp() override {
        StreamerFixture::SetUp();
        bind();
        intervals.kbHeartMs = 2;
        intervals.pbConnectMs = 20;
        intervals.statisticsMs = 10;
        helper = std::make_unique<SessionHelper>(&session, wrapper.get(), intervals);
    }
    // The helper holds a raw pointer to the wrapper, so it goes before the base tears down.
    void TearDown() override {
        helper.reset();
        StreamerFixture::TearDown();
    }

    // The handles passed to the engine's statistics call, in call order.
    std::vector<int64_t> statisticsHandles() {
        std::vector<int64_t> out;
        for (const auto &call : callsOf(14)) {
            out.push_back(call.numbers.at("handle"));
        }
        return out;
    }

    CountingSession session;
    SessionHelper::Intervals intervals;
    std::unique_ptr<SessionHelper> helper;
};

TEST_F(SessionHelperTest, TheHeartbeatTimerIsCreatedOnceAndStoppedOnlyWhenItExists) {
    helper->stopKbHeartTimer();
    EXPECT_EQ(log.count("kb heart timer"), 0) << "nothing to stop, nothing logged";

    helper->startKbHeartTimer();
    helper->startKbHeartTimer();
    EXPECT_EQ(log.count("init kb heart timer"), 1);
    EXPECT_EQ(log.count("start kb heart timer"), 1) << "a running timer is left alone";
    EXPECT_TRUE(pumpUntil([&] { return session.heartbeats >= 3; }));

    helper->stopKbHeartTimer();
    EXPECT_FALSE(helper->isKbHeartTimerActive());
    helper->startKbHeartTimer();
    // The restart uses the timer made before: it is started again, but not initialised a second
    // time.
    EXPECT_EQ(log.count("init kb heart timer"), 1);
    EXPECT_TRUE(helper->isKbHeartTimerActive());
}

TEST_F(SessionHelperTest, PbConnectTriesAtOnceThenEveryIntervalAndStopsTheHeartbeat) {
    helper->startKbHeartTimer();
    helper->startPbConnectTimer();
    // Checked without pumping, so this attempt was made inside startPbConnectTimer() and not by a
    // tick.
    EXPECT_EQ(session.pbConnects, 1) << "one attempt at once";
    EXPECT_FALSE(helper->isKbHeartTimerActive());
    EXPECT_TRUE(pumpUntil([&] { return session.pbConnects >= 3; }));

    // Connected: the heartbeat (started by the presenter) keeps running.
    helper->startKbHeartTimer();
    helper->stopPbConnectTimer(true);
    EXPECT_FALSE(helper->hasPbConnectTimer());
    EXPECT_TRUE(helper->isKbHeartTimerActive());
    EXPECT_TRUE(log.has("info", "stop pb connect timer, pbConntect: 1"));
    const int attempts = session.pbConnects;
    // Three intervals of 20 ms, enough for a timer still running to be noticed.
    pumpUntil([] { return false; }, 60);
    EXPECT_EQ(session.pbConnects, attempts);

    // The connect timer is already gone, yet reporting a disconnect must still stop the heartbeat.
    helper->stopPbConnectTimer(false);
    EXPECT_FALSE(helper->isKbHeartTimerActive());
    EXPECT_TRUE(log.has("info", "Pb disconnect, stop kb heart timer"));
}

TEST_F(SessionHelperTest, TheSessionMayStopThePbConnectTimerInsideItsOwnTimeout) {
    helper->startPbConnectTimer();
    // Set after the start, which makes its first attempt at once; the stop therefore comes from a
    // later tick, while the timer's own callback is still running.
    session.onPbConnect = [this] { helper->stopPbConnectTimer(false); };
    EXPECT_TRUE(pumpUntil([&] { return !helper->hasPbConnectTimer(); }));
    const int attempts = session.pbConnects;
    pumpUntil([] { return false; }, 60);
    EXPECT_EQ(session.pbConnects, attempts);
}

TEST_F(SessionHelperTest, TheStatisticsThreadPollsWithTheHandleAndNeverWithZero) {
    helper->startStatisticsThread();
    // Four intervals of 10 ms: the thread runs, but without a handle it must not call the engine.
    pumpUntil([] { return false; }, 40);
    EXPECT_TRUE(statisticsHandles().empty()) << "no handle, no engine call";

    helper->setStatisticsHandle(77);
    ASSERT_TRUE(pumpUntil([&] { return statisticsHandles().size() >= 3; }));

    // Zero also ends the thread, so the number of polls read below is final.
    helper->setStatisticsHandle(0);
    EXPECT_FALSE(helper->isStatisticsThreadRunning());
    const size_t polls = statisticsHandles().size();
    helper->setStatisticsHandle(78);
    pumpUntil([] { return false; }, 40);
    EXPECT_EQ(statisticsHandles().size(), polls) << "a new handle does not restart the thread";

    // Only an explicit start resumes polling, and it uses the handle stored while the thread was
    // stopped, 78.
    helper->startStatisticsThread();
    ASSERT_TRUE(pumpUntil([&] { return statisticsHandles().size() > polls; }));
    for (int64_t handle : statisticsHandles()) {
        EXPECT_NE(handle, 0);
    }
    EXPECT_EQ(statisticsHandles().back(), 78);
}

TEST_F(SessionHelperTest, AStopEndsTheSleepAtOnce) {
    // The interval is fixed at construction, so the helper is rebuilt with one of an hour.
    helper.reset();
    intervals.statisticsMs = 60 * 60 * 1000;
    helper = std::make_unique<SessionHelper>(&session, wrapper.get(), intervals);
    helper->setStatisticsHandle(5);
    helper->startStatisticsThread();
    // After its first poll the thread sleeps for an hour; the stop below has to wake it, or the
    // test would hang there.
    ASSERT_TRUE(pumpUntil([&] { return statisticsHandles().size() == 1; }));
    helper->stopStatisticsThread();
    EXPECT_FALSE(helper->isStatisticsThreadRunning());
}

class VideoConnectReportTest : public report_test::ReportTest {};

TEST_F(VideoConnectReportTest, TheOutcomeIsReportedWithItsCodeAndTimes) {
    DataReport::init("lite", false);
    CountingSession session;
    // Reporting does not use the engine, so no wrapper is given.
    SessionHelper helper(&session, nullptr);
    const int64_t start = helper.recordStartTime();
    // The 55 must not show up: a success is reported with errcode 0 whatever code was passed.
    helper.reportVideoConnectResult(true, 55);
    helper.reportVideoConnectResult(false, 1003);
    ASSERT_TRUE(sink.drainReports());
    std::vector<report_test::json> all;
    // Draining the sink only finishes the report tasks; the uploads arrive later and are polled
    // for.
    report_test::waitFor([&] {
        all = countingEvents("video_connect_result");
        return all.size() >= 2;
    });
    ASSERT_EQ(all.size(), 2u);
    // The counting client fetches its configuration while these are reported:
    // one reported before it arrives waits for it, one reported after goes
    // straight to the upload, so the uploads need not keep the order.
    const auto outcome = [&](bool result) {
        return std::find_if(all.begin(), all.end(), [&](const report_test::json &e) { return e["result"] == result; });
    };
    const auto success = outcome(true);
    const auto failure = outcome(false);
    ASSERT_NE(success, all.end());
    ASSERT_NE(failure, all.end());
    EXPECT_EQ((*success)["errcode"], 0);
    EXPECT_EQ((*failure)["errcode"], 1003);
    EXPECT_EQ((*failure)["start_time"], start);
    // Start and end may fall on the same clock value, so equality is allowed.
    EXPECT_GE((*failure)["end_time"].get<int64_t>(), start);
}

} // namespace
} // namespace quillon::test
