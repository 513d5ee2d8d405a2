// A copied tree (a 0-byte file and a 64 MiB file) pasted through two engines
// joined by the link relay and read through OLE streams, beside `cp -r` of the
// same tree and Base64 of the same bytes (every range crosses as Base64).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/heap_slack.h"
#include "platform/sysroot.h"
#include "support/link_relay.h"
#include "support/local_app_driver.h"
#include "support/threaded_task_sink.h"

namespace {

namespace fs = std::filesystem;
// Compares three ways of moving the same amount of file data: a paste from engine A to engine B, a
// plain recursive copy on disk, and one Base64 encode and decode in memory. The first two share a
// source tree that is written once, on first use, below the simulated host's root. In the paste
// benchmark each round first brings both desktops back to plain text, then copies the tree on A,
// waits until B offers files, and only then starts the clock. The waiting thread keeps Qt events
// running throughout.
constexpr size_t kBigFile = 64u << 20;

// One draw fills four bytes, which makes large buffers cheaper than a draw per byte. A size that
// is not a multiple of four leaves its last bytes zero: for 10, the loop writes at 0 and 4, and
// bytes 8 and 9 stay '\0'.
std::string bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t v = gen();
        std::memcpy(&data[i], &v, 4);
    }
    return data;
}

// The static is initialised by the first call and shared by the later ones, so the big file is
// written once per process. That first call has to come after main has set up the simulated host,
// because the path is fixed from then on.
fs::path tree() {
    static const fs::path root = [] {
        const fs::path r = platform::sysrootPath() / fs::path("bench-tree");
        fs::create_directories(r / "tree");
        std::ofstream(r / "tree" / "empty.bin", std::ios::binary);
        std::ofstream(r / "tree" / "big.bin", std::ios::binary) << bytes(kBigFile, 3);
        return r;
    }();
    return root / "tree";
}

// Returns false when five minutes pass without the condition holding. The condition is evaluated
// on the calling thread between short turns of event handling, so it has to be quick and must not
// block.
template <class Done> bool pumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The desktop comes first because the bridge's engine and the driver both refer to it; being
// destroyed last, it is still there when they go.
struct Side {
    platform::EmulatedClipboard desktop;
    std::shared_ptr<ServerClipboard> bridge = std::make_shared<ServerClipboard>();
    std::unique_ptr<quillon::test::LocalAppDriver> app;
};

void BM_PasteTreeThroughTwoEngines(benchmark::State &state) {
    // Called ahead of the loop so that writing the files is never part of a measured round.
    const fs::path source = tree();
    quillon::test::ThreadedTaskSink sink;
    auto app = std::make_unique<CoreApplication>();
    app->setApplicationEvent(&sink);
    {
        Side sides[2];
        quillon::test::LinkRelay relay;
        relay.setRecording(false);
        for (int i = 0; i < 2; ++i) {
            Clipboard &engine = *sides[i].bridge->getClipboard();
            engine.set_desktop(&sides[i].desktop);
            engine.set_block_interval_ms(0);
            sides[i].app = std::make_unique<quillon::test::LocalAppDriver>(sides[i].desktop);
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
            // The desktop, the endpoint and the transport are all in place before start(), so the
            // engine finds its whole surroundings when it begins to run.
            sides[i].bridge->setTransport(relay.transportFrom(i));
            sides[i].bridge->start();
            pumpUntil([&] { return engine.get_hwnd() != 0; });
        }
        // Registered on B's desktop only: this format becoming available there is the sign that
        // A's files have been offered across the link.
        const uint32_t group = sides[1].desktop.registerFormat("FileGroupDescriptorW");
        for (auto _ : state) {
            state.PauseTiming();
            // B's text has to have reached A before A copies the tree: arriving
            // later, it would replace A's files and the paste would find none.
            sides[1].app->copyText("reset");
            // Three signs together prove a clean start: B no longer offers the previous round's
            // files, A has received the text, and A's own file list is gone. Without the first,
            // the wait after the copy could succeed on the old offer.
            const bool reset = pumpUntil([&] {
                return !sides[1].desktop.isFormatAvailable(group) &&
                       sides[0].desktop.isFormatAvailable(platform::kCfText) &&
                       !sides[0].desktop.isFormatAvailable(platform::kCfHdrop);
            });
            sides[0].app->copyFiles({source.u16string()});
            // A failed reset short-circuits the second wait, so the round is given up at once
            // instead of after another five minutes.
            if (!reset || !pumpUntil([&] { return sides[1].desktop.isFormatAvailable(group); })) {
                state.SkipWithError("the copies did not reach the other side");
                break;
            }
            state.ResumeTiming();
            auto future = sides[1].app->pasteFilesAsync(1u << 20);
            pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
            const auto pasted = future.get();
            size_t total = 0;
            for (const auto &item : pasted.items) {
                total += item.bytes.size();
            }
            // The empty file adds 0 and the big one 67108864, so the sum equals kBigFile exactly
            // when the big file's bytes came through in full length.
            if (total != kBigFile) {
                state.SkipWithError("paste failed");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
        for (auto &side : sides) {
            side.bridge->stop();
        }
    }
    app->uninit();
    app.reset();
}
BENCHMARK(BM_PasteTreeThroughTwoEngines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_CopyTreeWithCp(benchmark::State &state) {
    const fs::path source = tree();
    // The target is a sibling of the source, so cp never descends into its own output.
    const fs::path target = source.parent_path() / "copy";
    for (auto _ : state) {
        // cp -r into a directory that already exists would put the tree inside it, as copy/tree,
        // so the target has to be absent each time.
        fs::remove_all(target);
        const std::string command = "cp -r '" + source.string() + "' '" + target.string() + "'";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    fs::remove_all(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
}
// cp works in a child process, whose CPU time is not in the benchmark's own, so wall time is the
// meaningful figure.
BENCHMARK(BM_CopyTreeWithCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The bound of the design: each range is Base64-encoded by the owner and
// decoded by the requester.
void BM_Base64RoundTrip(benchmark::State &state) {
    const std::string data = bytes(kBigFile, 5);
    for (auto _ : state) {
        // The whole buffer goes through in one call each way: 67108864 bytes become 89478488
        // characters and then bytes again.
        benchmark::DoNotOptimize(decodeBase64ToBinary(encodeBinaryToBase64(data, false)));
    }
    // The bytes are counted once although they pass through two conversions, as a pasted file's
    // do.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
}
BENCHMARK(BM_Base64RoundTrip)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    // As the program does at start: the ranges reuse their memory.
    platform::keepHeapSlackForTransfers();
    const auto root = std::filesystem::temp_directory_path() / ("clipboard-files-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("QUILLON_SYSROOT", root.c_str(), 1);
    spdlog::set_level(spdlog::level::off);
    // Has to exist before any benchmark runs, because pumpUntil relies on its event handling.
    QCoreApplication qapp(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The source tree was created under this directory, so it goes with it.
    std::filesystem::remove_all(root);
    return 0;
}
