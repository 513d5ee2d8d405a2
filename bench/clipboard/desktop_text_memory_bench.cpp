// Memory of the peer's paste of another program's text: a 32 MiB text copied
// in another program of the X11 desktop (xclip) and asked for by the peer as
// CF_UNICODETEXT, its 64 MiB UTF-16 form. The process is the program's
// clipboard path whole: the X11 clipboard reads the selection and converts
// it, the engine reads it and sends it to the peer in blocks.
//
// Printed per run: the process's peak resident memory growth from the ask to
// the last block (the kernel's high-water mark, reset before the ask), beside
// the text's size, its UTF-16 size and the goal of at most twice the UTF-16
// form plus 16 MiB.
//
//   desktop_text_memory_bench [--benchmark_filter=...] (QUILLON_TEXT_MIB=32 for another size)
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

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

constexpr double kMiB = 1 << 20;

size_t textBytes() {
    const char *mib = std::getenv("QUILLON_TEXT_MIB");
    const long value = mib ? std::atol(mib) : 32;
    return static_cast<size_t>(value > 0 ? value : 32) << 20;
}

// The resident size and its high-water mark, in bytes.
struct Resident {
    double now = 0;
    double peak = 0;
};

Resident resident() {
    Resident r;
    std::ifstream status("/proc/self/status");
    std::string key;
    double kib = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kib) {
            r.now = kib * 1024;
        } else if (key == "VmHWM:" && status >> kib) {
            r.peak = kib * 1024;
        }
    }
    return r;
}

// The high-water mark starts again from the resident size now.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The peer's end of the link: counts what arrives and keeps none of it, so
// only the program's own memory is measured.
struct PeerEnd {
    std::mutex mutex;
    int formatLists = 0;
    int blocksExpected = -1;
    int blocksSeen = 0;

    bool receive(const std::string &base64) {
        zq_pb::Message message;
        if (!message.ParseFromString(decodeBase64ToBinary(base64))) {
            return true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (message.has_rpc_request() && message.rpc_request().has_clip_request()) {
            const auto &clip = message.rpc_request().clip_request();
            if (clip.has_format_list()) {
                ++formatLists;
            } else if (clip.has_data_block()) {
                ++blocksSeen;
            }
        } else if (message.has_rpc_response() && message.rpc_response().clip_response().has_format_data_confirm()) {
            blocksExpected = message.rpc_response().clip_response().format_data_confirm().block_count();
        }
        return true;
    }
    template <class Read> auto read(Read reader) {
        std::lock_guard<std::mutex> lock(mutex);
        return reader(*this);
    }
};

template <class Done> bool pumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

std::string askFor(uint32_t format, int64_t id) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    message.mutable_rpc_request()->mutable_clip_request()->mutable_format_data_ask()->set_format_id(format);
    return encodeBinaryToBase64(message.SerializeAsString(), false);
}

// xclip owns a text of `size` bytes, written to it a piece at a time so that
// the benchmark never holds the text itself.
bool copyWithXclip(const std::string &display, size_t size, char letter) {
    QProcess xclip;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(display));
    xclip.setProcessEnvironment(environment);
    xclip.start("xclip", {"-selection", "clipboard", "-i"});
    if (!xclip.waitForStarted()) {
        return false;
    }
    std::string line(4095, letter);
    line += '\n';
    for (size_t written = 0; written < size;) {
        const size_t n = std::min(line.size(), size - written);
        xclip.write(line.data(), static_cast<qint64>(n));
        written += n;
        while (xclip.bytesToWrite() > (1 << 20)) {
            xclip.waitForBytesWritten(1000);
        }
    }
    xclip.closeWriteChannel();
    return xclip.waitForFinished(60000) && xclip.exitCode() == 0;
}

void BM_PeerPastesAnotherProgramsText(benchmark::State &state) {
    const size_t text = textBytes();
    quillon::test::XvfbDisplay x;
    auto clipboard = platform::x11::X11Clipboard::open(x.display().c_str());
    if (!clipboard) {
        state.SkipWithError("no X display");
        return;
    }
    quillon::test::ThreadedTaskSink sink;
    auto app = std::make_unique<CoreApplication>();
    app->setApplicationEvent(&sink);
    PeerEnd peer;
    double worstGrowth = 0;
    {
        auto bridge = std::make_shared<ServerClipboard>();
        Clipboard &engine = *bridge->getClipboard();
        engine.set_desktop(clipboard.get());
        bridge->setTransport([&peer](const std::string &base64) { return peer.receive(base64); });
        bridge->start();
        pumpUntil([&] { return engine.get_hwnd() != 0; });
        int64_t requestId = 1;
        for (auto _ : state) {
            const int listsBefore = peer.read([](PeerEnd &p) { return p.formatLists; });
            if (!copyWithXclip(x.display(), text, static_cast<char>('a' + requestId % 26))) {
                state.SkipWithError("xclip did not copy the text");
                break;
            }
            if (!pumpUntil([&] { return peer.read([](PeerEnd &p) { return p.formatLists; }) > listsBefore; })) {
                state.SkipWithError("the copy was not offered");
                break;
            }
            peer.read([](PeerEnd &p) {
                p.blocksExpected = -1;
                p.blocksSeen = 0;
            });
            // What earlier rounds freed goes back to the system, so that the
            // growth below is memory this paste took, not reused free memory.
            malloc_trim(0);
            const Resident before = resident();
            if (!resetPeak()) {
                state.SkipWithError("the peak of resident memory cannot be reset here");
                break;
            }
            const auto asked = std::chrono::steady_clock::now();
            bridge->onClipboardRequest(askFor(platform::kCfUnicodeText, requestId++));
            if (!pumpUntil([&] {
                    return peer.read(
                        [](PeerEnd &p) { return p.blocksExpected > 0 && p.blocksSeen == p.blocksExpected; });
                })) {
                state.SkipWithError("the blocks did not all arrive");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
            worstGrowth = std::max(worstGrowth, resident().peak - before.now);
        }
        bridge->stop();
    }
    const double utf16 = 2.0 * static_cast<double>(text) + 2;
    const double goal = 2 * utf16 + 16 * kMiB;
    state.counters["text_MiB"] = static_cast<double>(text) / kMiB;
    state.counters["utf16_MiB"] = utf16 / kMiB;
    state.counters["peak_growth_MiB"] = worstGrowth / kMiB;
    state.counters["goal_MiB"] = goal / kMiB;
    state.counters["within_goal"] = worstGrowth <= goal ? 1 : 0;
    app->uninit();
    app.reset();
    clipboard->shutdown();
}
BENCHMARK(BM_PeerPastesAnotherProgramsText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    // A simulated host of its own, private to this user, and quiet logs.
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path base = runtime ? runtime : std::filesystem::current_path();
    const auto root = base / ("desktop-text-memory-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    ::setenv("QUILLON_SYSROOT", root.c_str(), 1);
    spdlog::set_level(spdlog::level::off);
    QCoreApplication qapp(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
