// Whole-file transfers through the remote-control session, the stand-in engine
// and the stand-in peer process, as a person's transfer takes them: the task
// manager, the session's RPC senders, the engine's relay over its socket, the
// peer's file server and back. Measured in the same run beside their anchors:
//
// - a download (the peer drives it, its blocks pipelined) beside a plain copy
//   of the same bytes through a Unix socket (a thread reads the file in blocks
//   of the transfer's size and writes them to the socket; the reader writes
//   them to a fresh target file, as the download does);
// - an upload in fast block mode beside the pace its block loop allows: one
//   block of 204800 bytes per millisecond (the step after an accepted block).
//   "pace" is that allowed time over the time taken, from the task's creation
//   to its end. "step_ms" is how long a 1 ms delayed post takes on a task
//   thread of this machine in the same run (BM_OneMsStepsOnTaskThread): a
//   loop that waited 1 ms after each block's send would reach at most
//   "pace_of_waits" (1 / step_ms, less the sends' own time); the block loop
//   keeps its cadence instead, so its pace may go above that, never above 1.
//
// The download and its anchor take turns, round by round; the end of the run
// prints them side by side with their per-round ratio, the cores and the load,
// and beside them the processor time each cost (this process and the stand-in
// peer together), which a loaded machine stretches far less than wall time.
// Pin the run with taskset: the stand-in peer process inherits the cores.
//
// QUILLON_BENCH_TRANSFER_MIB shrinks both files for a quick profile.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QJsonDocument>
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "base/multitask/task_thread.h"
#include "common/cpu_seconds.h"
#include "common/paired_rounds.h"
#include "modules/coreapp/control/file_transfer_proxy/file_transfer_proxy.h"
#include "platform/shared_library.h"
#include "session_fixture.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;
namespace TaskState = file_transfer::TaskState;
using file_transfer::TaskStateChange;

constexpr size_t kBlock = 204800;

uint64_t mebibytes(uint64_t fallback) {
    const char *text = std::getenv("QUILLON_BENCH_TRANSFER_MIB");
    const long long value = text != nullptr ? std::atoll(text) : 0;
    return (value > 0 ? static_cast<uint64_t>(value) : fallback) << 20;
}

// Writes what a run left in the page cache to the disk, outside the timed
// part: otherwise the next run competes with the write-back of a gigabyte it
// did not write.
void settle(const fs::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void writeFile(const fs::path &path, uint64_t size) {
    std::error_code error;
    if (fs::file_size(path, error) == size) {
        return; // written by an earlier round, with the same content
    }
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string chunk(1 << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>((i * 131) >> 3);
        }
        while (size > 0) {
            const uint64_t n = std::min<uint64_t>(size, chunk.size());
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            size -= n;
        }
    }
    settle(path);
}

std::u16string wide(const fs::path &path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end()); // scratch paths are ASCII
}

// The last state each task reached, as the proxy reported it on the GUI thread.
struct States {
    std::map<uint64_t, int32_t> last;
    void on(const void *, TaskStateChange &change) { last[change.taskKey] = change.newState; }
    int32_t of(uint64_t key) const {
        const auto it = last.find(key);
        return it == last.end() ? 0 : it->second;
    }
};

class TransferSession : public quillon::test::SessionFixture {
public:
    void TestBody() override {}

    // A connected session whose peer serves `served` and takes fast blocks.
    bool open(const fs::path &served) {
        SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return false;
        }
        // Per-block debug lines would fill the captured log: the run logs as a person's would.
        spdlog::default_logger()->set_level(spdlog::level::info);
        makeSession();
        proxy = session->getFileTransferProxy();
        proxy->taskStateChangedEvent += Poco::delegate(&states, &States::on);
        startToLogin();
        if (::testing::Test::HasFatalFailure()) {
            return false;
        }
        loginToPeer();
        if (::testing::Test::HasFatalFailure() ||
            !peer.run({quillon::test::StandInPeerProcess::state("peer_state", 5)}) ||
            !pumpFor([&] { return status() == 6; }) ||
            !peer.run({quillon::test::StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}) ||
            !pumpFor([&] { return !peer.recorded("send", 10).empty(); })) {
            return false;
        }
        zq_pb::Message echo;
        echo.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
        echo.mutable_simple_action()->mutable_feature_flag()->set_ff_file_transfer_ftp(2);
        echo.mutable_simple_action()->mutable_feature_flag()->set_ff_file_transfer_ftp2(2);
        std::string json;
        if (!google::protobuf::util::MessageToJsonString(echo, &json).ok() ||
            !peer.run({QJsonObject{{"cb", "control_data"},
                                   {"pb", QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()}}}) ||
            !pumpFor([&] { return session->isPbConnected(); })) {
            return false;
        }
        session->addConnectType(kChannelFileTransfer);
        return peer.setFiles(QString::fromStdString(served.string()));
    }
    void close() {
        if (proxy) {
            proxy->taskStateChangedEvent -= Poco::delegate(&states, &States::on);
        }
        TearDown();
    }

    // Runs one task to its end; true when it completed.
    bool finish(uint64_t key) {
        pumpFor([&] { return file_transfer::isFinalState(states.of(key)); }, 600000);
        return states.of(key) == TaskState::Completed;
    }

    std::shared_ptr<file_transfer::FileTransferProxy> proxy;
    States states;
};

TransferSession *g_session = nullptr;
fs::path g_root;

// The seconds of each round of the download and of its anchor, which run in
// turns so that both see the same state of the machine.
bench_support::PairedRounds g_rounds;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DownloadThroughSession(benchmark::State &state) {
    const uint64_t bytes = mebibytes(static_cast<uint64_t>(state.range(0)));
    writeFile(g_root / "served" / "down.bin", bytes);
    const fs::path target = g_root / "downloads";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        fs::create_directories(target);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpu = bench_support::treeCpuSeconds();
        uint64_t key = 0;
        if (!g_session->proxy->createReceivingTask(u"C:\\data", wide(target), u"down.bin", 1, 0, key) ||
            !g_session->finish(key)) {
            state.SkipWithError("the download did not complete");
            break;
        }
        g_rounds.add("DownloadThroughSession", secondsSince(start));
        g_rounds.add("DownloadThroughSession/cpu", bench_support::treeCpuSeconds() - cpu);
        state.PauseTiming();
        settle(target / "down.bin");
        state.ResumeTiming();
    }
    if (fs::file_size(target / "down.bin") != bytes) {
        state.SkipWithError("the download has the wrong size");
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * static_cast<int64_t>(state.iterations()));
}

// Writes all of the bytes to a descriptor (a socket's without SIGPIPE).
bool writeAll(int fd, const char *bytes, size_t count, bool socket) {
    while (count > 0) {
        const ssize_t w = socket ? ::send(fd, bytes, count, MSG_NOSIGNAL) : ::write(fd, bytes, count);
        if (w <= 0) {
            return false;
        }
        bytes += w;
        count -= size_t(w);
    }
    return true;
}

void BM_UnixSocketCopy(benchmark::State &state) {
    const uint64_t bytes = mebibytes(static_cast<uint64_t>(state.range(0)));
    const fs::path source = g_root / "served" / "down.bin";
    writeFile(source, bytes);
    const fs::path target = g_root / "socket-copy.bin";
    for (auto _ : state) {
        // Into a fresh file, as the download writes one: the removal of the
        // previous copy (its pages and blocks freed) is not part of the copy.
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpu = bench_support::treeCpuSeconds();
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("no socket pair");
            break;
        }
        std::thread writer([&] {
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            std::vector<char> block(kBlock);
            for (ssize_t n; in >= 0 && (n = ::read(in, block.data(), block.size())) > 0;) {
                if (!writeAll(fds[0], block.data(), size_t(n), true)) {
                    break;
                }
            }
            if (in >= 0) {
                ::close(in);
            }
            ::shutdown(fds[0], SHUT_WR);
        });
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        std::vector<char> block(kBlock);
        for (ssize_t r; out >= 0 && (r = ::recv(fds[1], block.data(), block.size(), 0)) > 0;) {
            if (!writeAll(out, block.data(), size_t(r), false)) {
                break;
            }
        }
        if (out >= 0) {
            ::close(out);
        }
        ::close(fds[1]); // a writer still sending ends on the closed socket
        writer.join();
        ::close(fds[0]);
        g_rounds.add("UnixSocketCopy", secondsSince(start));
        g_rounds.add("UnixSocketCopy/cpu", bench_support::treeCpuSeconds() - cpu);
        state.PauseTiming();
        settle(target);
        state.ResumeTiming();
    }
    std::error_code error;
    if (fs::file_size(target, error) != bytes) {
        state.SkipWithError("the copy has the wrong size");
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * static_cast<int64_t>(state.iterations()));
}

// Seconds that `steps` posts take on a task thread when each posts the next
// with a 1 ms delay, as the fast block loop does.
double oneMsSteps(int steps) {
    MultiTask::TaskThread thread(false, false, nullptr);
    thread.start();
    std::promise<void> done;
    std::function<void(int)> step = [&](int left) {
        if (left == 0) {
            done.set_value();
            return;
        }
        thread.addTask([&step, left] { step(left - 1); }, 1, false);
    };
    const auto start = std::chrono::steady_clock::now();
    thread.addTask([&] { step(steps); }, 0, false);
    done.get_future().wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    thread.stop();
    return seconds;
}

void BM_OneMsStepsOnTaskThread(benchmark::State &state) {
    const int steps = static_cast<int>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(oneMsSteps(steps));
    }
    state.counters["step_ms"] = benchmark::Counter(static_cast<double>(steps) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_UploadFastMode(benchmark::State &state) {
    const uint64_t bytes = mebibytes(static_cast<uint64_t>(state.range(0)));
    const fs::path local = g_root / "local";
    writeFile(local / "up.bin", bytes);
    const uint64_t blocks = (bytes + kBlock - 1) / kBlock;
    const double step = oneMsSteps(200) / 200;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(g_root / "served" / "up.bin");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        uint64_t key = 0;
        if (!g_session->proxy->createSendingTask(wide(local), u"C:\\data", u"up.bin", 1, 0, key) ||
            !g_session->finish(key)) {
            state.SkipWithError("the upload did not complete");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        settle(g_root / "served" / "up.bin");
        state.ResumeTiming();
    }
    if (fs::file_size(g_root / "served" / "up.bin") != bytes) {
        state.SkipWithError("the upload has the wrong size");
    }
    // One block per millisecond is the fastest the block loop may go.
    const double allowed = static_cast<double>(blocks) * 1e-3 * static_cast<double>(state.iterations());
    state.counters["pace"] = seconds > 0 ? allowed / seconds : 0;
    state.counters["pace_of_waits"] = step > 0 ? 1e-3 / step : 0;
    state.counters["step_ms"] = step * 1e3;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * static_cast<int64_t>(state.iterations()));
}

// The download and its anchor in turns, one run each per round.
void registerDownloadRounds(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (const auto &[name, run] : {std::pair{"BM_DownloadThroughSession", &BM_DownloadThroughSession},
                                        std::pair{"BM_UnixSocketCopy", &BM_UnixSocketCopy}}) {
            benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(round)).c_str(), run)
                ->Arg(1024)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}
BENCHMARK(BM_OneMsStepsOnTaskThread)
    ->Arg(1250)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UploadFastMode)->Arg(256)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    quillon::test::useStandInsBesideBench();
    registerDownloadRounds(5);
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    int status = 0;
    {
        quillon::test::TempSysroot sysroot;
        g_root = quillon::test::makeTempDir("transfer-bench");
        fs::create_directories(g_root / "served");
        TransferSession session;
        if (session.open(g_root / "served")) {
            g_session = &session;
            benchmark::RunSpecifiedBenchmarks();
            g_rounds.printBeside("1 GiB download (s)", "DownloadThroughSession", "UnixSocketCopy", "goal: at most 2");
            // The work each cost on every core (this process and the stand-in
            // peer), which the load on a shared machine stretches far less.
            g_rounds.printBeside("1 GiB download, processor time (s)", "DownloadThroughSession/cpu",
                                 "UnixSocketCopy/cpu", "");
            g_rounds.printConditions();
            g_session = nullptr;
        } else {
            std::fprintf(stderr, "session_transfer_bench: the session did not connect\n");
            status = 1;
        }
        session.close();
        fs::remove_all(g_root);
    }
    benchmark::Shutdown();
    return status;
}
