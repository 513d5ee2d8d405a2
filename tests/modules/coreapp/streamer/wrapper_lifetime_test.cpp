// A wrapper that goes while the engine's threads call back: nothing runs on
// it afterwards, callbacks already running are waited for, and what they
// posted does nothing.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <Poco/Delegate.h>

#include "streamer_fixture.h"

namespace quillon::test {
namespace {

struct Counter {
    std::atomic<int> rooms{0};
    std::atomic<int> data{0};
    void onRoom(const void *, RoomNotification &) { ++rooms; }
    void onData(const void *, ConnectionData &) { ++data; }
};

class WrapperLifetimeTest : public StreamerFixture {
protected:
    // The callback table the engine was handed, as its own threads see it.
    StreamerCallbackTable callbackTable() {
        StreamerCallbackTable table{};
        engine().fire([&table](const StreamerCallbackTable &cb) { table = cb; });
        return table;
    }
};

// Four engine threads call every kind of entry while the wrapper is destroyed;
// the sanitizer build reports any use of the freed wrapper.
TEST_F(WrapperLifetimeTest, EngineThreadsCallingBackWhileTheWrapperGoesTouchNothingFreed) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        wrapper = makeWrapper(ControllerWrapper::libraryLoader(standInEnginePath()));
        bind();
        Counter counter;
        wrapper->eventRoomState += Poco::delegate(&counter, &Counter::onRoom);
        wrapper->eventDataChannel2 += Poco::delegate(&counter, &Counter::onData);
        wrapper->eventDataChannel4 += Poco::delegate(&counter, &Counter::onData);
        const StreamerCallbackTable cb = callbackTable();
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::vector<std::thread> engineThreads;
        for (int t = 0; t < 4; ++t) {
            engineThreads.emplace_back([&cb, &stop, &calls, t] {
                while (!stop.load()) {
                    switch ((calls.fetch_add(1) + t) % 5) {
                    case 0:
                        cb.onReceiveData2(1, "two", 3);
                        break;
                    case 1:
                        cb.onReceiveData4(1, "four", 4);
                        break;
                    case 2:
                        cb.onRoomState(1, 2);
                        break;
                    case 3:
                        cb.onReceiveControlData(1, "c", 1);
                        break;
                    default:
                        cb.onQosStats(1, R"({"media_streams":[]})");
                        break;
                    }
                }
            });
        }
        ASSERT_TRUE(pumpUntil([&] { return calls.load() > 400 && counter.data.load() > 0; }));
        wrapper.reset();
        const int roomsAtReset = counter.rooms.load();
        const int dataAtReset = counter.data.load();
        stop = true;
        for (std::thread &t : engineThreads) {
            t.join();
        }
        // What was still queued runs now, and does nothing.
        sink.runOnWorker([] {});
        pumpUntil([] { return false; }, 20);
        EXPECT_EQ(counter.rooms.load(), roomsAtReset);
        EXPECT_EQ(counter.data.load(), dataAtReset);
    }
}

// An event the engine reported just before the wrapper went is still queued
// for the GUI thread: when it runs, it raises nothing.
TEST_F(WrapperLifetimeTest, AnEventQueuedBeforeTheWrapperWentRaisesNothing) {
    bind();
    Counter counter;
    wrapper->eventRoomState += Poco::delegate(&counter, &Counter::onRoom);
    wrapper->eventDataChannel4 += Poco::delegate(&counter, &Counter::onData);
    engine().fire([](const StreamerCallbackTable &cb) {
        cb.onRoomState(1, 2);
        cb.onReceiveData4(1, "queued", 6);
    });
    wrapper.reset();
    bool ran = false;
    sink.postUiTask([&ran] { ran = true; }, 0, false);
    ASSERT_TRUE(pumpUntil([&ran] { return ran; }));
    EXPECT_EQ(counter.rooms.load(), 0);
    EXPECT_EQ(counter.data.load(), 0);
    EXPECT_FALSE(log.has("info", "room_state_changed")) << "the queued task does nothing";
    EXPECT_EQ(callsOf(1).size(), 1u) << "the engine is released once";
}

// A listener still running on worker thread 1 when the wrapper is destroyed
// elsewhere: the destructor returns only once the listener is done.
TEST_F(WrapperLifetimeTest, DestroyingTheWrapperWaitsForAListenerStillRunning) {
    bind();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    bool finished = false;
    std::atomic<bool> destroyed{false};
    bool destroyedWhileRunning = false;
    struct Blocker {
        std::function<void()> run;
        void onData(const void *, ConnectionData &) { run(); }
    } blocker;
    blocker.run = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        destroyedWhileRunning = destroyed.load();
        finished = true;
        changed.notify_all();
    };
    wrapper->eventDataChannel2 += Poco::delegate(&blocker, &Blocker::onData);
    engine().fire([](const StreamerCallbackTable &cb) { cb.onReceiveData2(1, "block", 5); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    std::future<void> destroying = std::async(std::launch::async, [&] {
        wrapper.reset();
        destroyed = true;
    });
    // The destructor has had time to return if it does not wait; the listener
    // then sees it gone.
    destroying.wait_for(std::chrono::milliseconds(200));
    {
        std::unique_lock<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished; }));
    }
    ASSERT_EQ(destroying.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(destroyedWhileRunning);
}

} // namespace
} // namespace quillon::test
