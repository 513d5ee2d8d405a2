// A 16 MiB format pasted through two engines joined by the link relay, at the
// product's block pacing and with the pacing set to 0, beside Base64 encoding
// and decoding of the same bytes (every block crosses the link as Base64).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "support/link_relay.h"
#include "support/local_app_driver.h"
#include "support/threaded_task_sink.h"

namespace {

// Measures how long a fake application on side B waits for bytes copied on side A, then runs the
// codec alone on payloads of the same size to show how much of that Base64 can account for. Both
// engines live in this process: each bridge sends through the relay, which is wired to the other's
// request and response callbacks. The benchmark thread prepares the sides one after the other,
// then pumps Qt events whenever it waits for an engine or for the paste's future. Both bridges are
// stopped before the relay and the application object go away.
constexpr size_t kPayload = 16u << 20;

// Each byte keeps the low eight bits of one generator draw, so a seed reproduces its content
// exactly.
std::string payload(uint32_t seed) {
    std::mt19937 gen(seed);
    std::string bytes(kPayload, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

// Members are destroyed in reverse order, so the desktop outlives the driver built on it and this
// struct's hold on the bridge, whose engine is given its address.
struct Side {
    platform::EmulatedClipboard desktop;
    std::shared_ptr<ServerClipboard> bridge = std::make_shared<ServerClipboard>();
    std::unique_ptr<quillon::test::LocalAppDriver> app;
};

// The condition is tested before the deadline, so a result that is ready at the last moment still
// counts; false means the time ran out.
template <class Done> bool pumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void BM_PasteThroughTwoEngines(benchmark::State &state) {
    quillon::test::ThreadedTaskSink sink;
    auto app = std::make_unique<CoreApplication>();
    app->setApplicationEvent(&sink);
    {
        Side sides[2];
        quillon::test::LinkRelay relay;
        for (int i = 0; i < 2; ++i) {
            Clipboard &engine = *sides[i].bridge->getClipboard();
            engine.set_desktop(&sides[i].desktop);
            engine.set_block_interval_ms(static_cast<uint32_t>(state.range(0)));
            sides[i].app = std::make_unique<quillon::test::LocalAppDriver>(sides[i].desktop);
            // A weak pointer keeps the relay's callbacks from prolonging the bridge's life; a
            // message that comes after the bridge is gone is dropped.
            std::weak_ptr<ServerClipboard> bridge = sides[i].bridge;
            relay.setEndpoint(i, {[bridge](const std::string &t) {
                                      if (auto b = bridge.lock()) {
                                          b->onClipboardRequest(t);
                                      }
                                  },
                                  [bridge](const std::string &t) {
                                      if (auto b = bridge.lock()) {
                                          b->onClipboardResponse(t);
                                      }
                                  }});
            sides[i].bridge->setTransport(relay.transportFrom(i));
            sides[i].bridge->start();
            pumpUntil([&] { return engine.get_hwnd() != 0; });
        }
        // Each desktop registers the name for itself, so A copies with its own id and B pastes
        // with its own.
        const uint32_t onA = sides[0].desktop.registerFormat("Bench Bytes");
        const uint32_t onB = sides[1].desktop.registerFormat("Bench Bytes");
        uint32_t seed = 1;
        for (auto _ : state) {
            state.PauseTiming();
            const std::string data = payload(seed++);
            sides[0].app->copy({{onA, data}});
            // Wait until B offers the new copy (delayed again).
            pumpUntil([&] { return sides[1].desktop.getOwner() == sides[1].bridge->getClipboard()->get_hwnd(); });
            state.ResumeTiming();
            auto future = sides[1].app->pasteAsync(onB);
            pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
            const auto pasted = future.get();
            if (!pasted || pasted->size() != data.size()) {
                state.SkipWithError("paste failed");
                break;
            }
            state.PauseTiming();
            // The next copy must be offered afresh.
            sides[1].app->copyText("reset");
            state.ResumeTiming();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayload));
        // The relay is declared after the sides and so is destroyed first; the bridges have to
        // stop sending through it before the scope ends.
        for (auto &side : sides) {
            side.bridge->stop();
        }
    }
    app->uninit();
    app.reset();
}
// Wall time is what counts, since a paced paste mostly waits. With blocks of 131072 bytes, 16 MiB
// makes 128 blocks, so 127 intervals of 20 ms set a floor of 2540 ms for the first argument; 0
// removes that floor.
BENCHMARK(BM_PasteThroughTwoEngines)->Arg(20)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Base64Encode(benchmark::State &state) {
    const std::string data = payload(7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeBinaryToBase64(data, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayload));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State &state) {
    // Encoded once outside the loop, so only decoding is timed.
    const std::string text = encodeBinaryToBase64(payload(8), false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeBase64ToBinary(text));
    }
    // The rate counts the binary bytes, not the longer Base64 text, which keeps it comparable with
    // the encoder's and the paste's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayload));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // A simulated host of its own, and quiet logs.
    const auto root = std::filesystem::temp_directory_path() / ("clipboard-bench-" + std::to_string(::getpid()));
    // The process id in the name keeps runs started side by side apart.
    std::filesystem::create_directories(root);
    ::setenv("QUILLON_SYSROOT", root.c_str(), 1);
    spdlog::set_level(spdlog::level::off);
    QCoreApplication qapp(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
