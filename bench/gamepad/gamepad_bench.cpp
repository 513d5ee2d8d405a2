// The way from a controller to the text for the peer.
//
// DualSenseReportToText: one DualSense input report to its "gpd_update" text
// (parse, convert, compare with the last state, JSON), the work of one polling
// round for a controller that changed. Goal: 5 us or less. Its anchor,
// DualSenseReportToText_PlainFormat, prints the same text from the same bytes
// with nothing but snprintf.
//
// StateChangeToOwner: with the real polling threads (10 ms rounds) and
// scripted controllers, the time from a state change at a random point of a
// round to its text at the owner; median and 99th percentile as counters
// beside the round. Goal: p99 within two rounds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "modules/coreapp/control/presenter/submodule/gamepad_manager.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "support/fake_gamepads.h"

// The connect report goes nowhere here (see CMakeLists.txt).
void DataReport::reportEvent(const std::string &, const std::vector<DataReportProperty> &, bool, int32_t) {}

namespace {

std::vector<uint8_t> usbReport(uint8_t lx, uint8_t trigger) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0x01;
    r[1] = lx;
    r[2] = 30;
    r[3] = 200;
    r[4] = 127;
    r[5] = trigger;
    r[8] = 0x28 | 0x20;
    r[9] = 0x31;
    return r;
}

void DualSenseReportToText(benchmark::State &state) {
    const std::vector<uint8_t> reports[2] = {usbReport(10, 0), usbReport(250, 200)};
    GamepadState last;
    size_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &report = reports[i++ & 1];
        DualSenseInputState in;
        parseDualSenseInputReport(report.data(), report.size(), kDualSenseUsb, &in);
        const GamepadState now = GamepadManager::fromDualSense(in, 2);
        if (now != last) {
            last = now;
            const std::string text = GamepadManager::updateJson(now);
            bytes += text.size();
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.counters["text_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(DualSenseReportToText);

// The anchor of DualSenseReportToText in the same run: the same report's bytes
// read straight into the same fields and printed as the same text, with no
// validation, conversion tables or JSON library: the floor of the step.
void DualSenseReportToText_PlainFormat(benchmark::State &state) {
    const std::vector<uint8_t> reports[2] = {usbReport(10, 0), usbReport(250, 200)};
    char text[256];
    size_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &r = reports[i++ & 1];
        const int thumb[4] = {(r[1] - 128) * 256, (127 - r[2]) * 256, (r[3] - 128) * 256, (127 - r[4]) * 256};
        const uint64_t buttons = uint64_t(r[8]) | uint64_t(r[9]) << 8 | uint64_t(r[10]) << 16;
        const int n = std::snprintf(text, sizeof text,
                                    "{\"action\":\"gpd_update\",\"buttons\":%llu,\"index\":2,\"left_thumb_x\":%d,"
                                    "\"left_thumb_y\":%d,\"left_trigger\":%u,\"right_thumb_x\":%d,\"right_thumb_y\":%d,"
                                    "\"right_trigger\":%u}",
                                    static_cast<unsigned long long>(buttons), thumb[0], thumb[1], unsigned(r[5]),
                                    thumb[2], thumb[3], unsigned(r[6]));
        bytes += size_t(n);
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(DualSenseReportToText_PlainFormat);

// Arg 0: an XInput controller; arg 1: a DualSense over USB.
void StateChangeToOwner(benchmark::State &state) {
    const bool dualSense = state.range(0) == 1;
    quillon::test::FakeXInput xinput;
    quillon::test::FakeHid hid;
    std::mutex mutex;
    std::condition_variable cv;
    int updates = 0;
    std::chrono::steady_clock::time_point arrived;
    GamepadManager manager([&](const std::string &text) {
        if (text.find("gpd_update") == std::string::npos) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++updates;
        arrived = std::chrono::steady_clock::now();
        cv.notify_all();
    });
    std::shared_ptr<quillon::test::FakeHidDevice> pad;
    if (dualSense) {
        pad = hid.addDualSense("/dev/hidraw0", platform::HidBus::Usb);
        pad->setInputReport(usbReport(128, 0));
    } else {
        xinput.connect(0);
    }
    manager.Start();
    // Let the controller take its slot first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> latenciesMs;
    std::mt19937 rng(49);
    std::uniform_int_distribution<int> jitter(0, 9999);
    uint8_t step = 0;
    for (auto _ : state) {
        int before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = updates;
        }
        ++step;
        // Changes land anywhere within a round, as a player's do.
        std::this_thread::sleep_for(std::chrono::microseconds(jitter(rng)));
        const auto changed = std::chrono::steady_clock::now();
        if (dualSense) {
            pad->setInputReport(usbReport(128, step));
        } else {
            xinput.press(0, [&](platform::XInputGamepad &g) { g.bLeftTrigger = step; });
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return updates > before; })) {
            state.SkipWithError("no update reached the owner");
            break;
        }
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(arrived - changed).count());
    }
    manager.Stop();
    if (latenciesMs.empty()) {
        return;
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["p99_ms"] = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 99 / 100)];
    state.counters["round_ms"] = 10;
}
BENCHMARK(StateChangeToOwner)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
