// Cost of one input event on its way to a Mac peer: pre-processing, transform
// and JSON writing, as the remote-control session pays it for every key and
// every pointer move. The anchor in the same run, BM_JsonRoundTripOnly, reads
// each event's text into a RapidJSON document and writes it back, the floor of
// a step that takes JSON in and gives JSON out.

#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

const char *const kEvents[] = {
    R"({"action":"kbd_press","key":90,"screen_id":0})",
    R"({"action":"mouse_move_absolute","abs_x":500,"abs_y":350,"screen_id":0})",
    R"({"action":"mouse_press","button":2,"screen_id":0})",
};

void BM_KeyboardEventWindowsToMac(benchmark::State &state) {
    runEvent(state, kEvents[0]);
}

void BM_MouseMoveWindowsToMac(benchmark::State &state) {
    runEvent(state, kEvents[1]);
}

void BM_MouseButtonWindowsToMac(benchmark::State &state) {
    runEvent(state, kEvents[2]);
}

// Arg: the event, in the order of the three benchmarks above.
void BM_JsonRoundTripOnly(benchmark::State &state) {
    const std::string event = kEvents[state.range(0)];
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(event.data(), event.size());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        std::string out(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_KeyboardEventWindowsToMac);
BENCHMARK(BM_MouseMoveWindowsToMac);
BENCHMARK(BM_MouseButtonWindowsToMac);
BENCHMARK(BM_JsonRoundTripOnly)->DenseRange(0, 2);

BENCHMARK_MAIN();
