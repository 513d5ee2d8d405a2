// Cost of one input event on its way to a Mac peer: pre-processing, transform
// and JSON writing, as the remote-control session pays it for every key and
// every pointer move.

#include <string>

#include <benchmark/benchmark.h>

#include "input_transform/input_transform_manager.h"

using namespace InputTransform;

namespace {

struct Session {
    InputTransformManager manager;
    int32_t local = manager.addDevice(true, kPlatformWindows);
    int32_t remote = manager.addDevice(false, kPlatformMac);

    Session() {
        manager.setDeviceScreenRect(local, {1920, 1080, 1920, 1080});
        manager.setDeviceScreenCorners(local, {100, 50}, {900, 50}, {900, 650}, {100, 650});
    }
};

void runEvent(benchmark::State &state, const std::string &event) {
    Session session;
    if (session.manager.transformInputEvent(session.local, session.remote, event).empty()) {
        state.SkipWithError("the event produced nothing");
        return;
    }
    for (auto _ : state) {
        std::string out = session.manager.transformInputEvent(session.local, session.remote, event);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_KeyboardEventWindowsToMac(benchmark::State &state) {
    runEvent(state, R"({"action":"kbd_press","key":90,"screen_id":0})");
}

void BM_MouseMoveWindowsToMac(benchmark::State &state) {
    runEvent(state, R"({"action":"mouse_move_absolute","abs_x":500,"abs_y":350,"screen_id":0})");
}

void BM_MouseButtonWindowsToMac(benchmark::State &state) {
    runEvent(state, R"({"action":"mouse_press","button":2,"screen_id":0})");
}

} // namespace

BENCHMARK(BM_KeyboardEventWindowsToMac);
BENCHMARK(BM_MouseMoveWindowsToMac);
BENCHMARK(BM_MouseButtonWindowsToMac);

BENCHMARK_MAIN();
