// A 256 MiB file the peer offers, copied with `cp` out of the FUSE mount of the
// engine's data object (two engines joined by the link relay, every range one
// request and answer in Base64), beside the anchor: OpenSSL's Base64 encoding
// plus decoding of the same bytes in the same ranges (256 KiB, the most one
// answer carries), in buffers reused range after range, no code of ours. The
// copy's goal is at most twice the anchor; the ratio is printed with both.
// The copy goes to a fresh file in memory (/dev/shm), like the anchor's bytes.
//
// Both also count the CPU time they take (the copy's includes cp's), which a
// loaded machine changes far less than the wall time: the copy is a chain of
// hand-offs, each waiting for a core.
//
// Run the two alternating, pinned to the same cores, several rounds:
//   taskset -c 2,3 clipboard_mount_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true   (one line)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/heap_slack.h"
#include "platform/clipboard/peer_files/data_object_files.h"
#include "platform/clipboard/peer_files/mount_folders.h"
#include "platform/clipboard/peer_files/peer_files_mount.h"
#include "platform/sysroot.h"
#include "support/link_relay.h"
#include "support/local_app_driver.h"
#include "support/threaded_task_sink.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kFileSize = 256u << 20;

std::string bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t v = gen();
        std::memcpy(&data[i], &v, 4);
    }
    return data;
}

fs::path offeredFile() {
    static const fs::path file = [] {
        const fs::path f = platform::sysrootPath() / "offered.bin";
        std::ofstream(f, std::ios::binary) << bytes(kFileSize, 11);
        return f;
    }();
    return file;
}

// CPU seconds of this process and of its children that ended (cp).
double cpuSeconds() {
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return static_cast<double>(own.tv_sec) + own.tv_nsec / 1e9 + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

void countCpu(benchmark::State &state, double since) {
    state.counters["cpu_ms"] = benchmark::Counter((cpuSeconds() - since) * 1000, benchmark::Counter::kAvgIterations);
}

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

struct Side {
    platform::EmulatedClipboard desktop;
    std::shared_ptr<ServerClipboard> bridge = std::make_shared<ServerClipboard>();
    std::unique_ptr<quillon::test::LocalAppDriver> app;
};

// The program that pastes: its own thread running Qt events, where the data
// object is called.
class Consumer {
public:
    Consumer() {
        thread_.start();
        context_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &context_, [this] { post_ = platform::postToCurrentThread(); }, Qt::BlockingQueuedConnection);
    }
    ~Consumer() {
        post_ = {};
        thread_.quit();
        thread_.wait();
    }
    const platform::OwnerThreadPost &post() const { return post_; }

private:
    QThread thread_;
    QObject context_;
    platform::OwnerThreadPost post_;
};

void BM_CopyPeerFileOutOfTheMount(benchmark::State &state) {
    if (auto missing = platform::fuseUnavailableReason()) {
        state.SkipWithError(missing->c_str());
        return;
    }
    const fs::path source = offeredFile();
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
            sides[i].bridge->setTransport(relay.transportFrom(i));
            sides[i].bridge->start();
            pumpUntil([&] { return engine.get_hwnd() != 0; });
        }
        const platform::FileGroupFormats formats{sides[1].desktop.registerFormat(platform::kFileGroupDescriptorW),
                                                 sides[1].desktop.registerFormat(platform::kFileContents)};
        sides[0].app->copyFiles({source.u16string()});
        if (!pumpUntil([&] { return sides[1].desktop.isFormatAvailable(formats.descriptors); })) {
            state.SkipWithError("the offer did not arrive");
        }
        Consumer consumer;
        auto object = platform::ComPtr<platform::IDataObject>::adopt(sides[1].desktop.oleObject());
        std::string reason;
        // Declared before the mount, so that its reads end before their threads do.
        MultiTask::JobPool pool("mount bench", 32);
        auto files = object ? platform::DataObjectFiles::mount(object, formats, consumer.post(),
                                                               std::chrono::milliseconds(30000), pool, nullptr, &reason)
                            : nullptr;
        // The copy lands in memory, as the anchor's bytes do: a disk's own
        // write cost is the same for any source and says nothing of the mount.
        // Each copy makes a fresh file; the removal is not timed.
        const fs::path landing = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : source.parent_path();
        const fs::path target = landing / ("mount-bench-copy-" + std::to_string(::getpid()) + ".bin");
        fs::remove(target);
        const double cpuBefore = cpuSeconds();
        for (auto _ : state) {
            if (!files) {
                state.SkipWithError(("no mount: " + reason).c_str());
                break;
            }
            const std::string command =
                "cp '" + (files->folder() / "offered.bin").string() + "' '" + target.string() + "'";
            if (std::system(command.c_str()) != 0 || fs::file_size(target) != kFileSize) {
                state.SkipWithError("cp failed");
                break;
            }
            state.PauseTiming();
            fs::remove(target);
            state.ResumeTiming();
        }
        countCpu(state, cpuBefore);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
        files.reset();
        object = nullptr;
        fs::remove(target);
        for (auto &side : sides) {
            side.bridge->stop();
        }
    }
    app->uninit();
    app.reset();
}
BENCHMARK(BM_CopyPeerFileOutOfTheMount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Every range crosses the link Base64-encoded by the owner and decoded by the
// requester: the least work a copy of the file through the link can do.
void BM_OpenSslBase64OfTheFileInRanges(benchmark::State &state) {
    const std::string data = bytes(kFileSize, 11);
    constexpr size_t kRange = platform::PeerFilesMount::kRangeSize;
    std::vector<unsigned char> text(4 * ((kRange + 2) / 3) + 1);
    std::vector<unsigned char> back(kRange + 3);
    const double cpuBefore = cpuSeconds();
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kRange) {
            const int n = static_cast<int>(std::min(kRange, data.size() - at));
            const int encoded =
                EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char *>(data.data()) + at, n);
            const int decoded = EVP_DecodeBlock(back.data(), text.data(), encoded);
            if (decoded < n) {
                state.SkipWithError("OpenSSL refused its own Base64");
                return;
            }
            benchmark::DoNotOptimize(back.data());
        }
    }
    countCpu(state, cpuBefore);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_OpenSslBase64OfTheFileInRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Prints the copy's median time over the anchor's, with the spread of both,
// after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                               static_cast<double>(run.iterations));
                const auto cpu = run.counters.find("cpu_ms");
                if (cpu != run.counters.end()) {
                    cpuMs_[run.run_name.function_name].push_back(cpu->second.value);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto &copy = seconds_["BM_CopyPeerFileOutOfTheMount"];
        const auto &anchor = seconds_["BM_OpenSslBase64OfTheFileInRanges"];
        if (copy.empty() || anchor.empty()) {
            return;
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const auto spread = [](const std::vector<double> &v) {
            const auto [low, high] = std::minmax_element(v.begin(), v.end());
            return std::to_string(static_cast<int>(*low * 1000)) + "-" + std::to_string(static_cast<int>(*high * 1000));
        };
        std::printf("cp of 256 MiB out of the mount: median %.0f ms (%s ms, %zu rounds); OpenSSL Base64 encode+decode "
                    "in 256 KiB ranges: median %.0f ms (%s ms); ratio %.2f (goal: at most 2)\n",
                    median(copy) * 1000, spread(copy).c_str(), copy.size(), median(anchor) * 1000,
                    spread(anchor).c_str(), median(copy) / median(anchor));
        const auto &copyCpu = cpuMs_["BM_CopyPeerFileOutOfTheMount"];
        const auto &anchorCpu = cpuMs_["BM_OpenSslBase64OfTheFileInRanges"];
        if (!copyCpu.empty() && !anchorCpu.empty()) {
            std::printf("CPU time: the copy median %.0f ms (cp included), the anchor median %.0f ms; ratio %.2f\n",
                        median(copyCpu), median(anchorCpu), median(copyCpu) / median(anchorCpu));
        }
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) == 3) {
            std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
        }
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, std::vector<double>> cpuMs_;
};

} // namespace

int main(int argc, char **argv) {
    // As the program does at start: the ranges reuse their memory.
    platform::keepHeapSlackForTransfers();
    const auto root = std::filesystem::temp_directory_path() / ("clipboard-mount-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("QUILLON_SYSROOT", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run-user").c_str(), 1);
    std::filesystem::create_directories(root / "run-user");
    spdlog::set_level(spdlog::level::off);
    QCoreApplication qapp(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
