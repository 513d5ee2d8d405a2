// Round trip and throughput of the IPC library (client and server in one
// process, each socket with its worker), beside a bare Unix stream socket
// moving the same bytes between two threads.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ipc_api.h"
#include "ipc/ipc_frame.h"
#include "ipc/ipc_server.h"

namespace {

const std::string kJson = [] {
    std::string s = "{\n  \"cmd\": 12,\n  \"data\": \"";
    s += std::string(100 - s.size() - 4, 'x');
    s += "\"\n}";
    return s;
}();
const std::string kBig(kIpcMaxPayloadSize, 'B'); // a frame of exactly 512 KiB

// One object takes both ends' callbacks: onRecvData with an id is the server's side, the one
// without is the client's. The fields are plain, not atomic, so the loops that wait on them need
// the callbacks to run inside pump() on the same thread.
struct Echo : IIPCServerDispatch, IIPCClientDispatch {
    bool echo = true;
    std::string uuid;
    bool connected = false;
    size_t replies = 0;
    size_t received = 0;
    void onClientConnected(const std::string &id) override { uuid = id; }
    void onClientDisconnected(const std::string &) override {}
    void onRecvData(const std::string &id, const std::string &payload) override {
        ++received;
        if (echo) {
            IPCApi::instance().send2Client(id, payload);
        }
    }
    void onConnected() override { connected = true; }
    void onDisconnected() override { connected = false; }
    void onError(int) override {}
    void onRecvData(const std::string &) override { ++replies; }
};

// May return after events unrelated to the awaited message, so callers test their condition again
// in a loop.
void pump() {
    // Sleeps until the workers post, as the UI thread of the program does.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

Echo &link() {
    // The API keeps working with this address across benchmark runs, hence static storage.
    static Echo echo;
    static bool started = false;
    if (!started) {
        started = true;
        IPCApi &api = IPCApi::instance();
        // Both dispatches are in place before the server and the connection exist, so the connect
        // callbacks that the loop below waits for cannot be missed.
        api.registerServerDispatch(&echo);
        api.registerClientDispatch(&echo);
        api.serverObject()->setTestEnvironmentQuery([] { return true; });
        api.createServer(u"bench-pipe", u"bench-ready");
        api.connectToServer(u"bench-pipe");
        // Client and server report the connection through separate callbacks; waiting for both
        // makes the order in which they arrive irrelevant.
        while (!echo.connected || echo.uuid.empty()) {
            pump();
        }
    }
    return echo;
}

void BM_IpcRoundTrip100(benchmark::State &state) {
    Echo &echo = link();
    // Set on each run, because the throughput benchmark turns it off on the same shared object.
    echo.echo = true;
    for (auto _ : state) {
        const size_t before = echo.replies;
        IPCApi::instance().sendMessage(kJson);
        while (echo.replies == before) {
            pump();
        }
    }
}
// The main thread sleeps while the workers move the data, so its CPU time would understate the
// round trip.
BENCHMARK(BM_IpcRoundTrip100)->UseRealTime();

void BM_IpcThroughput512K(benchmark::State &state) {
    Echo &echo = link();
    echo.echo = false;
    constexpr size_t kBatch = 16;
    for (auto _ : state) {
        // Relative, because received also counts earlier runs and round trips: from 1000 the batch
        // ends at 1016. Each batch is drained before the next one starts.
        const size_t target = echo.received + kBatch;
        for (size_t i = 0; i < kBatch; ++i) {
            IPCApi::instance().sendMessage(kBig);
        }
        while (echo.received < target) {
            pump();
        }
    }
    // Counts whole frames, headers included, to match the blocks of the bare socket benchmark.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kIpcMaxFrameSize));
}
BENCHMARK(BM_IpcThroughput512K)->UseRealTime();

// The same traffic on a bare socket pair: a 112-byte message echoed by a
// second thread, and 512 KiB blocks read by a second thread.
void readFull(int fd, char *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A stream keeps no message boundaries, so one read may return part of a block; done marks
        // where the next part goes.
        ssize_t n = ::read(fd, buffer + done, size - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void writeFull(int fd, const char *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, buffer + done, size - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void BM_BareSocketRoundTrip100(benchmark::State &state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // Header size added, so that the bare socket carries as many bytes as the framed message.
    const size_t size = kJson.size() + kIpcHeaderSize;
    std::thread echo([&] {
        std::string buffer(size, '\0');
        for (;;) {
            readFull(fds[1], buffer.data(), size);
            // Ordinary messages are filled with 'm', so a leading 'q' can only mean quit. It is
            // not echoed.
            if (buffer[0] == 'q') {
                return;
            }
            writeFull(fds[1], buffer.data(), size);
        }
    });
    std::string message(size, 'm');
    std::string reply(size, '\0');
    for (auto _ : state) {
        writeFull(fds[0], message.data(), size);
        readFull(fds[0], reply.data(), size);
    }
    // Sent at full size, since the echo thread looks at the first byte only after a whole message.
    message[0] = 'q';
    writeFull(fds[0], message.data(), size);
    // The thread uses fds and size by reference, so it must end before the sockets close and the
    // locals go.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_BareSocketRoundTrip100)->UseRealTime();

void BM_BareSocketThroughput512K(benchmark::State &state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    constexpr size_t kBatch = 16;
    std::thread reader([&] {
        std::string buffer(kIpcMaxFrameSize, '\0');
        for (;;) {
            readFull(fds[1], buffer.data(), buffer.size());
            if (buffer[0] == 'q') {
                return;
            }
            char ack = 'a';
            if (buffer[0] == 'l') {
                writeFull(fds[1], &ack, 1); // end of a batch
            }
        }
    });
    std::string block(kIpcMaxFrameSize, 'B');
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            // Only the block with i = 15 carries 'l', so the reader acknowledges once per 16
            // blocks.
            block[0] = i + 1 == kBatch ? 'l' : 'B';
            writeFull(fds[0], block.data(), block.size());
        }
        char ack;
        // Without this wait the iteration could end with data still in the socket buffer.
        readFull(fds[0], &ack, 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kIpcMaxFrameSize));
    block[0] = 'q';
    writeFull(fds[0], block.data(), block.size());
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_BareSocketThroughput512K)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // A sysroot of its own for the pipe and the ready mutex; the log stays quiet.
    char dir[] = "/tmp/quillon-ipc-bench-XXXXXX";
    // mkdtemp writes the final name into dir, which must therefore be a writable array.
    if (!::mkdtemp(dir)) {
        return 1;
    }
    ::setenv("QUILLON_SYSROOT", dir, 1);
    spdlog::set_level(spdlog::level::off);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs while app and the static Echo still exist, and before the sysroot is deleted.
    IPCApi::instance().reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
