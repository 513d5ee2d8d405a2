// A 256 MiB file the peer offers, copied with `cp` out of the FUSE mount of the
// engine's data object (two engines joined by the link relay, every range one
// request and answer in Base64), beside Base64 encoding plus decoding of the
// same bytes in the same run: the copy's bound.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/heap_slack.h"
#include "platform/peer_files/data_object_files.h"
#include "platform/peer_files/mount_folders.h"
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
        auto files = object ? platform::DataObjectFiles::mount(object, formats, consumer.post(),
                                                               std::chrono::milliseconds(30000), &reason)
                            : nullptr;
        const fs::path target = source.parent_path() / "copied.bin";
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
        }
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

// Every range crosses the link Base64-encoded by the owner and decoded by the requester.
void BM_Base64RoundTripOfTheFile(benchmark::State &state) {
    const std::string data = bytes(kFileSize, 11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeBase64ToBinary(encodeBinaryToBase64(data, false)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Base64RoundTripOfTheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
