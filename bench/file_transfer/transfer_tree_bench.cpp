// A tree through the whole transfer path in one process: the tasks, the
// manager's executor, the wire messages and the peer's file server, for an
// upload in normal mode (one block in flight), in fast mode (blocks paced by
// the 1 ms step after each accepted block) and for a download, beside `cp -r`
// of the same tree. The tree: empty, 204800 and 204801-byte files, one 256 MiB
// file and 120 small files. Beside them, the download of a folder of 250,000
// small files (more than a resume reads back), with the process's peak memory.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/Delegate.h>
#include <benchmark/benchmark.h>

#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "standins/streamer/peer/file_server.h"

namespace fs = std::filesystem;
using namespace file_transfer;

namespace {

constexpr int kSmallFiles = 120;
constexpr int kTreeFiles = 3 + 1 + kSmallFiles;

fs::path scratch() {
    const char *root = std::getenv("QUILLON_SYSROOT");
    return fs::path(root ? root : "/tmp") / "tree-bench";
}

void writeFile(const fs::path &path, std::size_t size, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string chunk(1 << 20, fill);
    while (size > 0) {
        const std::size_t n = std::min(size, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
}

// The source tree, made once per process.
const fs::path &sourceTree() {
    static const fs::path tree = [] {
        const fs::path root = scratch() / "local" / "tree";
        writeFile(root / "empty.bin", 0, 'a');
        writeFile(root / "exact.bin", 204800, 'b');
        writeFile(root / "plus1.bin", 204801, 'c');
        writeFile(root / "big.bin", 256u << 20, 'd');
        for (int i = 0; i < kSmallFiles; ++i) {
            writeFile(root / "small" / ("f" + std::to_string(i)), 1024, 'e');
        }
        return root;
    }();
    return tree;
}

uint64_t treeBytes() {
    uint64_t total = 0;
    for (const auto &entry : fs::recursive_directory_iterator(sourceTree())) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

std::u16string wide(const fs::path &path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end()); // scratch paths are ASCII
}

// A manager and the peer's server wired to each other, as a session wires them.
// The session hands the bytes to the engine and returns; the peer's work runs on
// a thread of its own, fed in the order of sending.
class Link {
public:
    Link(const fs::path &served, int32_t ftp2) : peer([this] { runPeer(); }) {
        server = std::make_unique<streamer_peer::FileServer>(
            served, [this](const zq_pb::RpcRequest &r) { manager->onRequest(r); },
            [this](const zq_pb::RpcResponse &r) { manager->onResponse(r); });
        zq_pb::FeatureFlag flags;
        flags.set_ff_file_transfer_ftp(2);
        flags.set_ff_file_transfer_ftp2(ftp2);
        features->set_peer_feature(flags);
        ManagerOptions options;
        options.tickIntervalMs = 10; // the start of a task, not its transfer
        manager = std::make_unique<FileTransferTaskManager>(features, options);
        manager->sendRequest = [this](const zq_pb::RpcRequest &r, bool) {
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                queue.push_back(r);
            }
            queued.notify_one();
            return true;
        };
        manager->sendResponse = [this](const zq_pb::RpcResponse &r) {
            server->handleResponse(r);
            return true;
        };
        manager->taskStateChangedEvent += Poco::delegate(this, &Link::onState);
    }
    ~Link() {
        manager->taskStateChangedEvent -= Poco::delegate(this, &Link::onState);
        // The peer stops first, so nothing it still has reaches a manager that is going.
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            stopping = true;
        }
        queued.notify_one();
        peer.join();
        manager.reset();
        server.reset();
    }

    int32_t wait() {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return finalState != 0; });
        return finalState;
    }

    std::shared_ptr<common::FeatureHelper> features = std::make_shared<common::FeatureHelper>();
    std::unique_ptr<streamer_peer::FileServer> server;
    std::unique_ptr<FileTransferTaskManager> manager;

private:
    void runPeer() {
        for (;;) {
            std::deque<zq_pb::RpcRequest> batch;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queued.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) {
                    return;
                }
                batch.swap(queue);
            }
            for (const zq_pb::RpcRequest &request : batch) {
                server->handleRequest(request);
            }
        }
    }

    void onState(const void *, TaskStateChange &change) {
        if (isFinalState(change.newState)) {
            std::lock_guard<std::mutex> lock(mutex);
            finalState = change.newState;
            done.notify_all();
        }
    }
    std::mutex mutex;
    std::condition_variable done;
    int32_t finalState = 0;
    std::mutex queueMutex;
    std::condition_variable queued;
    std::deque<zq_pb::RpcRequest> queue;
    bool stopping = false;
    std::thread peer;
};

void report(benchmark::State &state, uint64_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(kTreeFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

// Argument: the peer's ff_file_transfer_ftp2 level (2 = fast block mode).
void BM_UploadTree(benchmark::State &state) {
    const uint64_t bytes = treeBytes();
    const fs::path served = scratch() / "served";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(served);
        fs::create_directories(served);
        Link link(served, static_cast<int32_t>(state.range(0)));
        state.ResumeTiming();
        link.manager->createSendingTask(wide(sourceTree().parent_path()), u"C:\\data", u"tree", 0, 0);
        if (link.wait() != TaskState::Completed) {
            state.SkipWithError("upload did not complete");
            break;
        }
    }
    report(state, bytes);
}

// Each round downloads `item` of the served folder into an empty target.
void downloadRounds(benchmark::State &state, const fs::path &served, const fs::path &target,
                    const std::u16string &item) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        fs::create_directories(target);
        Link link(served, 1);
        state.ResumeTiming();
        link.manager->createReceivingTask(u"C:\\data", wide(target), item, 0, 0);
        if (link.wait() != TaskState::Completed) {
            state.SkipWithError("download did not complete");
            break;
        }
    }
}

void BM_DownloadTree(benchmark::State &state) {
    const uint64_t bytes = treeBytes();
    downloadRounds(state, sourceTree().parent_path(), scratch() / "target", u"tree");
    report(state, bytes);
}

void BM_CopyTreeWithCp(benchmark::State &state) {
    const uint64_t bytes = treeBytes();
    const fs::path target = scratch() / "cp-target";
    const std::string command = "cp -r '" + sourceTree().string() + "' '" + target.string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    report(state, bytes);
}

// Argument: the number of files, 1 to 4,000 bytes each, a thousand to a folder.
void BM_DownloadManySmallFiles(benchmark::State &state) {
    const auto count = static_cast<int>(state.range(0));
    const fs::path served = scratch() / ("many-" + std::to_string(count));
    const fs::path target = scratch() / "many-target";
    if (!fs::exists(served / "many")) {
        for (int i = 0; i < count; ++i) {
            writeFile(served / "many" / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".txt"),
                      1 + static_cast<std::size_t>(i) % 4000, 'f');
        }
    }
    downloadRounds(state, served, target, u"many");
    int64_t arrived = 0;
    for (const auto &entry : fs::recursive_directory_iterator(target / "many")) {
        arrived += entry.is_regular_file() ? 1 : 0;
    }
    if (arrived != count) {
        state.SkipWithError("not every file arrived");
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_UploadTree)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyTreeWithCp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadManySmallFiles)->Arg(250000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
