// An absolute mouse move to a Mac peer as the remote-control session pays for
// it on every pointer event: the message built, its coordinates transformed
// for the peer's screen, "screen_id" added and the text handed to the
// streaming engine (the stand-in, which records the call). Measured beside the
// coordinate transform alone, with the same pair of devices and the same text.
//
// Beside them, the GUI thread's wait behind the peer's quality reports with
// the automatic quality on: one second of reports at 200 a second, the level
// changing on every one, queued for the GUI thread while it was busy (it runs
// nothing while they arrive), then how long a GUI task posted behind them
// waits ("manual time" per iteration). Each iteration lets one second of the
// session's clock pass, as the reports would, so the level may be stored once.
//
// The session is the one the session tests connect: the business API on
// loopback, the stand-in engine and the stand-in peer answering the echo.
// Once connected, the engine forgets the peer link, so that what is measured
// ends in the engine and not in the peer process reading its socket.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <QApplication>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "input_transform/input_transform.h"
#include "platform/shared_library.h"
#include "session_media_fixture.h"
#include "support/temp_sysroot.h"

namespace {

constexpr int kScreen = 1;

class MouseMoveSession : public quillon::test::SessionMediaFixture {
public:
    void TestBody() override {}

    // A Mac peer with one 1280 x 720 screen shown in a window of the same size.
    bool open() {
        SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return false;
        }
        session->setDevicePlatform(4);
        connectPb();
        if (::testing::Test::HasFatalFailure()) {
            return false;
        }
        session->saveLocalDisplayInfo(kScreen, 1280, 720);
        session->saveRemoteDisplayInfo(kScreen, 0, 0, 1280, 720);
        return session->getInputDevicePair(kScreen, devices);
    }
    void close() { TearDown(); }

    void move(int x, int y) { session->sendMouseEvent(1, 0, x, y, 0, kScreen, 0); }
    void forgetSends() { quillon::test::standInEngine().reset(); }
    // The last text the engine was handed on the custom data channel.
    std::string lastSent() {
        const auto calls = callsOf(10);
        return calls.empty() ? std::string() : calls.back().bytes.at("data");
    }

    // The automatic quality, which the peer's reports then set.
    void automaticQuality() { screen.quality = 4; }
    // `count` quality reports from the peer, handed on to the GUI thread
    // (this one), which has run none of them yet.
    bool queueQualityReports(int count) {
        QJsonArray lines;
        for (int i = 0; i < count; ++i) {
            zq_pb::Message message;
            message.mutable_report_qos_stats()->set_video_quality(zq_pb::VideoQuality(i % 2 == 0 ? 4 : 5));
            lines.append(pbLine("data2", message));
        }
        deliver(lines, false);
        return !::testing::Test::HasFatalFailure();
    }
    // Lets the session's clock move on by `ms` (what fell due is queued too).
    void passTime(uint64_t ms) { clock->advance(ms); }
    // How long a GUI task posted now waits for the GUI thread to reach it.
    std::chrono::duration<double> waitOfAGuiTask() {
        const auto posted = std::chrono::steady_clock::now();
        auto reached = posted;
        bool ran = false;
        clock->postUiTask(
            [&] {
                reached = std::chrono::steady_clock::now();
                ran = true;
            },
            0, false);
        quillon::test::pumpUntil([&ran] { return ran; }, 600000);
        return reached - posted;
    }

    std::pair<int, int> devices;
};

MouseMoveSession *g_session = nullptr;

// Positions across the screen, so that no two neighbouring moves are alike.
int coordinate(uint64_t i, int extent) {
    return static_cast<int>((i * 37) % static_cast<uint64_t>(extent));
}

void BM_MouseMoveToMacPeer(benchmark::State &state) {
    // The engine's record of sends grows with every move: each run starts empty.
    g_session->forgetSends();
    uint64_t i = 0;
    for (auto _ : state) {
        g_session->move(coordinate(i, 1280), coordinate(i, 720));
        ++i;
    }
    const nlohmann::json last = nlohmann::json::parse(g_session->lastSent(), nullptr, false);
    if (!last.is_object() || last.value("action", "") != "mouse_move_absolute" ||
        last.value("screen_id", -1) != kScreen) {
        state.SkipWithError("the move did not reach the engine transformed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TransformInputEventOnly(benchmark::State &state) {
    const auto [local, remote] = g_session->devices;
    // The text the session builds for a move before transforming it.
    const std::string text = R"({"abs_x":640,"abs_y":360,"action":"mouse_move_absolute","mousetype":0})";
    if (InputTransform::transformInputEvent(local, remote, text).empty()) {
        state.SkipWithError("the transform produced nothing");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(InputTransform::transformInputEvent(local, remote, text));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GuiWaitBehindOneSecondOfQualityReports(benchmark::State &state) {
    g_session->automaticQuality();
    for (auto _ : state) {
        if (!g_session->queueQualityReports(200)) {
            state.SkipWithError("the reports did not reach the session");
            return;
        }
        g_session->passTime(1000);
        state.SetIterationTime(g_session->waitOfAGuiTask().count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 200);
}

BENCHMARK(BM_MouseMoveToMacPeer)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GuiWaitBehindOneSecondOfQualityReports)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);
BENCHMARK(BM_TransformInputEventOnly)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv) {
    quillon::test::useStandInsBesideBench();
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    int status = 0;
    {
        quillon::test::TempSysroot sysroot;
        MouseMoveSession session;
        if (session.open()) {
            g_session = &session;
            benchmark::RunSpecifiedBenchmarks();
            g_session = nullptr;
        } else {
            std::fprintf(stderr, "session_bench: the session did not connect\n");
            status = 1;
        }
        session.close();
    }
    benchmark::Shutdown();
    return status;
}
