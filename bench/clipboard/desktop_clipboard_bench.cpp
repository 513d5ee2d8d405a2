// A 4 MiB format copied in another program of the X11 desktop (xclip) and asked
// for by the peer: timed from the ask to the last block the engine sends,
// beside the pace the blocks are meant to keep (one block of 131072 bytes every
// 20 ms). The "pace" counter is the share of that pace reached (1 = the pace).
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "biz_common/utils/text_utils.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/clipboard/x11/x11_clipboard.h"
#include "support/threaded_task_sink.h"
#include "support/xvfb_display.h"

namespace {

// Measures how fast the engine delivers a large text that it must first fetch from another X11
// program. Each round lets xclip take the selection of a private X display, waits until the engine
// announces new formats to the fake peer, then sends an ask and waits for as many blocks as the
// engine's confirmation promised. Messages are stamped on arrival and queued; the benchmark thread
// decodes them later, so the reported time runs from the ask to the last block's stamp. The mean
// is finally set against the ideal pace.
constexpr size_t kCharacters = 2u << 20; // CF_UNICODETEXT of 4 MiB and its terminator
constexpr double kBlockBytes = 131072;
constexpr double kBlockIntervalMs = 20;

// The peer's end of the link: what the engine sends it, taken as the service
// takes it (handed over, read later), so the peer's own decoding is not timed.
struct PeerEnd {
    // Guards only the queue of arrivals. The counters below are touched by read() and the
    // benchmark loop alone, both on the benchmark's thread, and need no lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrived;
    int formatLists = 0;
    // -1 stands for no confirmation yet.
    int blocksExpected = -1;
    int blocksSeen = 0;
    std::chrono::steady_clock::time_point lastBlock;

    bool receive(const std::string &base64) {
        // The stamp is taken before the lock, so waiting for a reader does not make a block look
        // later than it was.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        arrived.emplace_back(base64, now);
        return true;
    }
    // Reads what arrived, on the benchmark's thread.
    void read() {
        std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Swapping the queue out keeps the lock short: decoding 131072-byte blocks under it
            // would hold up the sender and distort the measurement.
            taken.swap(arrived);
        }
        for (const auto &entry : taken) {
            zq_pb::Message message;
            if (!message.ParseFromString(decodeBase64ToBinary(entry.first))) {
                continue;
            }
            if (message.has_rpc_request() && message.rpc_request().has_clip_request()) {
                const auto &clip = message.rpc_request().clip_request();
                if (clip.has_format_list()) {
                    ++formatLists;
                } else if (clip.has_data_block()) {
                    ++blocksSeen;
                    // Entries are read in the order they were queued, so after the loop this is
                    // the stamp of the latest block. It is the time of arrival, not of decoding.
                    lastBlock = entry.second;
                }
            } else if (message.has_rpc_response() && message.rpc_response().clip_response().has_format_data_confirm()) {
                blocksExpected = message.rpc_response().clip_response().format_data_confirm().block_count();
            }
        }
    }
};

// Here the conditions passed in also do work: they call peer.read(), so each turn both handles
// events and takes in what has arrived since the last one.
template <class Done> bool pumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Builds the ask in the form the link carries, a serialized message in Base64, so it enters the
// bridge just as one from a real peer would.
std::string askFor(uint32_t format, int64_t id) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    message.mutable_rpc_request()->mutable_clip_request()->mutable_format_data_ask()->set_format_id(format);
    return encodeBinaryToBase64(message.SerializeAsString(), false);
}

void BM_PeerAsksForAFormatCopiedOnTheDesktop(benchmark::State &state) {
    quillon::test::XvfbDisplay x;
    auto clipboard = platform::x11::X11Clipboard::open(x.display().c_str());
    if (!clipboard) {
        state.SkipWithError("no X display");
        return;
    }
    quillon::test::ThreadedTaskSink sink;
    auto app = std::make_unique<CoreApplication>();
    app->setApplicationEvent(&sink);
    // Declared outside the inner scope because the transport captures it by reference and must not
    // outlive it.
    PeerEnd peer;
    {
        auto bridge = std::make_shared<ServerClipboard>();
        Clipboard &engine = *bridge->getClipboard();
        engine.set_desktop(clipboard.get());
        bridge->setTransport([&peer](const std::string &base64) { return peer.receive(base64); });
        bridge->start();
        pumpUntil([&] { return engine.get_hwnd() != 0; });
        int64_t requestId = 1;
        double totalMs = 0;
        for (auto _ : state) {
            // Older messages are taken in before the count is noted; otherwise a format list still
            // in the queue could pass for the answer to the new copy.
            peer.read();
            const int listsBefore = peer.formatLists;
            QProcess xclip;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("DISPLAY", QString::fromStdString(x.display()));
            xclip.setProcessEnvironment(environment);
            xclip.start("xclip", {"-selection", "clipboard", "-i"});
            // The request id picks the letter, so every round copies different text: ids 1, 2 and
            // 3 give 'b', 'c' and 'd'.
            const std::string text(kCharacters, static_cast<char>('a' + requestId % 26));
            xclip.write(text.data(), static_cast<qint64>(text.size()));
            // xclip reads its input to the end before it takes the selection, so the channel has
            // to be closed. It then serves the selection from a background process while the one
            // started here exits, which is what the next wait relies on.
            xclip.closeWriteChannel();
            xclip.waitForFinished();
            if (!pumpUntil([&] {
                    peer.read();
                    return peer.formatLists > listsBefore;
                })) {
                state.SkipWithError("the copy was not offered");
                break;
            }
            // Cleared before the ask goes out, so that the previous round's totals cannot satisfy
            // the wait below.
            peer.blocksExpected = -1;
            peer.blocksSeen = 0;
            const auto asked = std::chrono::steady_clock::now();
            bridge->onClipboardRequest(askFor(platform::kCfUnicodeText, requestId++));
            if (!pumpUntil([&] {
                    peer.read();
                    // Blocks are counted even if they are read before the confirmation, so the
                    // order of the two does not matter; the test holds once both are in and agree.
                    return peer.blocksExpected > 0 && peer.blocksSeen == peer.blocksExpected;
                })) {
                state.SkipWithError("the blocks did not all arrive");
                break;
            }
            const double ms = std::chrono::duration<double, std::milli>(peer.lastBlock - asked).count();
            totalMs += ms;
            // The library expects seconds: 640 ms is reported as 0.64.
            state.SetIterationTime(ms / 1000);
        }
        // The pace allows one block every interval after the first.
        const double bytes = kCharacters * 2 + 2;
        // 2097152 characters take 4194306 bytes with the terminator. That is two bytes more than
        // 32 full blocks, so rounding up gives 33 blocks, and 32 intervals of 20 ms make a pace of
        // 640 ms.
        const double blocks = std::ceil(bytes / kBlockBytes);
        const double paceMs = (blocks - 1) * kBlockIntervalMs;
        state.counters["pace_ms"] = paceMs;
        // The ideal time over the mean measured time: a mean of 800 ms gives 0.8. The test avoids
        // dividing by zero when no round ran.
        state.counters["pace"] = state.iterations() > 0 ? paceMs / (totalMs / state.iterations()) : 0;
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
        bridge->stop();
    }
    app->uninit();
    app.reset();
    // The engine was given a bare pointer to this clipboard, so it is shut down only after the
    // bridge and the application are done.
    clipboard->shutdown();
}
// Manual time makes the library use the value set in each round, which leaves out starting xclip
// and waiting for the offer.
BENCHMARK(BM_PeerAsksForAFormatCopiedOnTheDesktop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    // A simulated host of its own, and quiet logs.
    const auto root =
        std::filesystem::temp_directory_path() / ("desktop-clipboard-bench-" + std::to_string(::getpid()));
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
