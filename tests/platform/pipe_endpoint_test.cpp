/*
 * Runs both ends of named pipes inside one process and checks the Windows-style results of calls
 * that work on local sockets. A listener claims a name, openPipe connects to it, and accept hands
 * out the server end of that connection. Reads and writes are started without waiting; their
 * completion routine runs while the thread that started them sits in an alertable wait. The order
 * of opening, accepting and closing matters throughout, since the expected errors depend on who is
 * still there.
 */
#include "platform/pipe_endpoint.h"

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/wait_objects.h"

namespace pe = platform::pipe_error;

TEST(PipeEndpoint, OpenReportsTheHostErrors) {
    platform::PipeHandlePtr pipe;
    // No listener has this name, so the open fails and the handle stays empty.
    EXPECT_EQ(platform::openPipe("\\\\.\\pipe\\nobody", &pipe), pe::kFileNotFound);
    EXPECT_FALSE(pipe);

    platform::PipeListener listener;
    ASSERT_EQ(listener.listen("\\\\.\\pipe\\busy", 1), pe::kSuccess);
    // The prefix is optional: both names are the same pipe.
    EXPECT_EQ(platform::pipeSocketPath("busy"), platform::pipeSocketPath("\\\\.\\pipe\\busy"));
    // Nobody accepts: once the waiting room is full the pipe is busy.
    std::vector<platform::PipeHandlePtr> clients;
    uint32_t error = pe::kSuccess;
    // The handles are kept in the vector so that the unaccepted connections stay open and go on
    // filling the queue. The loop ends at the first error; 64 is just a limit in case the queue
    // never fills.
    for (int i = 0; i < 64 && error == pe::kSuccess; ++i) {
        platform::PipeHandlePtr client;
        error = platform::openPipe("busy", &client);
        clients.push_back(client);
    }
    EXPECT_EQ(error, pe::kPipeBusy);
    // The name still has a listener, so this succeeds even though an open has just been told the
    // pipe is busy. After the close below the same call returns false.
    EXPECT_TRUE(platform::waitNamedPipe("busy", 10));

    // A second server on a live pipe is refused; a dead one's pipe is taken over.
    platform::PipeListener second;
    EXPECT_EQ(second.listen("busy", 1), pe::kAccessDenied);
    listener.close();
    EXPECT_FALSE(platform::waitNamedPipe("busy", 10));
}

TEST(PipeEndpoint, ServerSeesTheClientProcess) {
    platform::PipeListener listener;
    ASSERT_EQ(listener.listen("creds", 8), pe::kSuccess);
    platform::PipeHandlePtr client;
    ASSERT_EQ(platform::openPipe("creds", &client), pe::kSuccess);
    platform::PipeHandlePtr server;
    ASSERT_EQ(listener.accept(&server), pe::kSuccess);
    // With no further client waiting, accept returns at once with a pending result instead of
    // blocking.
    EXPECT_EQ(listener.accept(&server), pe::kIoPending);

    // The second connection gets its own handles, so the first one stays open beside it.
    platform::PipeHandlePtr accepted;
    platform::PipeHandlePtr client2;
    ASSERT_EQ(platform::openPipe("creds", &client2), pe::kSuccess);
    ASSERT_EQ(listener.accept(&accepted), pe::kSuccess);
    uint32_t pid = 0;
    uint32_t uid = 0;
    EXPECT_EQ(platform::getNamedPipeClientProcessId(*accepted, &pid), pe::kSuccess);
    EXPECT_EQ(platform::getNamedPipeClientUserId(*accepted, &uid), pe::kSuccess);
    // Client and server are the same process here, so the peer's ids are our own.
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(uid, static_cast<uint32_t>(::getuid()));
}

TEST(PipeEndpoint, EachEndIdentifiesThePeerOfItsOwnConnection) {
    platform::PipeListener listener;
    ASSERT_EQ(listener.listen("peer", 8), pe::kSuccess);
    platform::PipeHandlePtr client;
    ASSERT_EQ(platform::openPipe("peer", &client), pe::kSuccess);
    platform::PipeHandlePtr server;
    ASSERT_EQ(listener.accept(&server), pe::kSuccess);

    // This link names the running binary, which is what both ends must report for their peer.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    for (const platform::PipeHandlePtr &end : {client, server}) {
        platform::PipePeerIdentity identity;
        ASSERT_EQ(platform::getNamedPipePeerIdentity(*end, &identity), pe::kSuccess);
        EXPECT_EQ(identity.pid, static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(identity.uid, static_cast<uint32_t>(::geteuid()));
        EXPECT_TRUE(identity.sameUser);
        EXPECT_EQ(identity.executable, self);
    }

    // The listener going away and another taking the name changes nothing for
    // a link already made; the link itself going away does: the pid could then
    // be another process's.
    listener.close();
    platform::PipeListener other;
    ASSERT_EQ(other.listen("peer", 8), pe::kSuccess);
    platform::PipePeerIdentity identity;
    EXPECT_EQ(platform::getNamedPipePeerIdentity(*client, &identity), pe::kSuccess);
    server->disconnect();
    server.reset();
    // Cleared so that the pid of 0 below shows the failed call filled nothing in, rather than
    // leaving the earlier answer standing.
    identity = {};
    EXPECT_EQ(platform::getNamedPipePeerIdentity(*client, &identity), pe::kPipeNotConnected);
    EXPECT_EQ(identity.pid, 0u);
}

namespace {

// Joins an operation with its result. It has to outlive the operation, because the completion
// routine writes into it.
struct Completion {
    platform::Overlapped overlapped; // first, as the completion routine expects
    // Starts as a value other than success, so a 0 found later was put there by the routine.
    uint32_t error = 0xFFFF;
    uint32_t bytes = 0;
    int calls = 0;
};

// Gets from the Overlapped back to the Completion around it by a cast, which is valid only while
// that member sits at offset 0. It counts its calls so that waiting loops can tell that it has
// run.
void onComplete(uint32_t error, uint32_t bytes, platform::Overlapped *overlapped) {
    auto *c = reinterpret_cast<Completion *>(overlapped);
    c->error = error;
    c->bytes = bytes;
    ++c->calls;
}

} // namespace

TEST(WaitObjects, EventsSemaphoresAndCompletionRoutines) {
    using Kind = platform::WaitEvent::Kind;
    platform::WaitEvent autoReset(Kind::AutoReset);
    platform::WaitEvent semaphore(Kind::Semaphore, 2);
    // The position in this array decides the result: the event reports kWaitObject0 and the
    // semaphore kWaitObject0 + 1.
    platform::Waitable *handles[2] = {&autoReset, &semaphore};
    EXPECT_EQ(platform::waitForMultipleObjectsEx(handles, 2, 0, false), platform::kWaitTimeout);
    // Setting twice leaves a single signal: the first wait uses it up and the second times out.
    autoReset.set();
    autoReset.set();
    EXPECT_EQ(platform::waitForMultipleObjectsEx(handles, 2, 0, false), platform::kWaitObject0);
    EXPECT_EQ(platform::waitForMultipleObjectsEx(handles, 2, 0, false), platform::kWaitTimeout);
    // The maximum is 2, so the count goes from 0 to 2 and one more is refused without changing it.
    // Two waits then succeed and the third times out.
    EXPECT_TRUE(semaphore.release(2));
    EXPECT_FALSE(semaphore.release(1)); // above the maximum
    EXPECT_EQ(platform::waitForMultipleObjectsEx(handles, 2, 0, false), platform::kWaitObject0 + 1);
    EXPECT_EQ(platform::waitForMultipleObjectsEx(handles, 2, 0, false), platform::kWaitObject0 + 1);
    EXPECT_EQ(platform::waitForMultipleObjectsEx(handles, 2, 0, false), platform::kWaitTimeout);

    // A write larger than the socket can hold completes only once all of it is out,
    // while the other side reads; the read completes with what has arrived.
    platform::PipeListener listener;
    ASSERT_EQ(listener.listen("io", 8), pe::kSuccess);
    platform::PipeHandlePtr client;
    ASSERT_EQ(platform::openPipe("io", &client), pe::kSuccess);
    platform::PipeHandlePtr server;
    ASSERT_EQ(listener.accept(&server), pe::kSuccess);
    // 4 MiB against a read buffer of 64 KiB means at least 64 reads.
    const std::string big(4 * 1024 * 1024, 'b');
    Completion write;
    ASSERT_TRUE(platform::writeFileEx(client, big.data(), static_cast<uint32_t>(big.size()), &write.overlapped,
                                      &onComplete, nullptr));
    std::string received;
    // The reader needs its own thread, because the write cannot finish until someone drains the
    // socket. Each thread waits for the completions of the operations it started itself.
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        Completion read;
        while (received.size() < big.size()) {
            // The structure is reused for each read; without the reset the inner loop would see
            // the previous call and leave too early.
            read.calls = 0;
            ASSERT_TRUE(platform::readFileEx(server, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                             &read.overlapped, &onComplete, nullptr));
            while (read.calls == 0) {
                platform::waitForMultipleObjectsEx(nullptr, 0, platform::kInfinite, true);
            }
            ASSERT_EQ(read.error, 0u);
            received.append(buffer.data(), read.bytes);
        }
    });
    // Neither handle is signalled any more, so a wait that ends before 5000 ms was ended by I/O.
    // The loop relies on the call count and not on the wait's result.
    while (write.calls == 0) {
        EXPECT_NE(platform::waitForMultipleObjectsEx(handles, 2, 5000, true), platform::kWaitTimeout);
    }
    // The reader thread appends to "received" without a lock, so it may be compared only after the
    // join.
    reader.join();
    EXPECT_EQ(write.error, 0u);
    EXPECT_EQ(write.bytes, big.size());
    EXPECT_EQ(received, big);

    // The peer going away completes an outstanding read with a broken pipe.
    Completion read;
    std::vector<char> buffer(16);
    // Started before the disconnect, so that the read is outstanding when the peer goes.
    ASSERT_TRUE(platform::readFileEx(server, buffer.data(), 16, &read.overlapped, &onComplete, nullptr));
    client->disconnect();
    EXPECT_EQ(platform::waitForMultipleObjectsEx(handles, 2, 5000, true), platform::kWaitIoCompletion);
    EXPECT_EQ(read.error, pe::kBrokenPipe);
    EXPECT_EQ(platform::pendingThreadIo(), 0u);
}
