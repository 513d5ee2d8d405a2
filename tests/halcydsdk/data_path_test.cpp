/*
 * Drives the data path of a virtual audio device against a simulated driver, where index 0 is the
 * speaker and index 1 the microphone. A test opens the channel, waits until the pumps wait for
 * data, registers sinks, then sets the driver's replies and ticks or signals one side. Results are
 * read back from three places: the request log of the simulator, the host record filled by the
 * sink callbacks, and captured log lines. Replies must be set before the tick that should see
 * them, because a pump acts on the answer to its previous request.
 */
#include <gtest/gtest.h>

#include "halcydsdk/channel.h"
#include "halcydsdk/sim/audio.h"
#include "stream_world.h"

namespace halcyd::test {
namespace {

// The size of a write comes from the free bytes in the reply to the write before it, capped at
// 1920 after the first. So 1000 free, set before the second tick, shapes the third write, and 5000
// free, set before the fourth, yields 1920 on the fifth.
TEST_F(StreamWorld, SineReachesTheDriverInChunksOfFreeBytes) {
    ASSERT_EQ(open(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    registerSinks();
    // Drops whatever was requested during opening, so that writes[0] below is the first write with
    // a sink in place.
    sim::clearDriverRequests();
    ASSERT_TRUE(sim::driverTick(1));
    sim::setDriverStatus(1, 19200, 1000, 1);
    ASSERT_TRUE(sim::driverTick(1)); // the reply to the first write said 1920 free
    ASSERT_TRUE(sim::driverTick(1)); // then 1000
    sim::setDriverStatus(1, 19200, 5000, 1);
    ASSERT_TRUE(sim::driverTick(1));
    ASSERT_TRUE(sim::driverTick(1));
    EXPECT_EQ(host_.requests(), (std::vector<std::uint32_t>{3840, 1920, 1000, 1000, 1920}));
    auto writes = requests(1, MicrophoneWrite);
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].length, 3840);
    EXPECT_EQ(writes[2].length, 1000);
    // The pump thread also appends to microphoneFed, hence the lock while it is compared.
    std::lock_guard<std::mutex> lock(host_.mutex);
    auto received = sim::microphoneBytes();
    ASSERT_GE(received.size(), host_.microphoneFed.size());
    // Only the tail is compared, since the driver may hold more bytes than this host fed.
    EXPECT_TRUE(std::equal(host_.microphoneFed.begin(), host_.microphoneFed.end(),
                           received.end() - static_cast<std::ptrdiff_t>(host_.microphoneFed.size())));
}

TEST_F(StreamWorld, WriteAnsweringZeroAsksForStatusAndFeedsNothingUntilActive) {
    ASSERT_EQ(open(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    registerSinks();
    // A write that transfers 0 bytes moves the pump to asking for status. Of the next three ticks,
    // the first reports 1920 free but inactive and the second active but 0 free, so neither
    // writes; the third is active with 800 free and writes exactly 800.
    sim::scriptTransferred(1, {0});
    ASSERT_TRUE(sim::driverTick(1));
    sim::clearDriverRequests();
    sim::setDriverStatus(1, 19200, 1920, 0);
    ASSERT_TRUE(sim::driverTick(1));
    sim::setDriverStatus(1, 19200, 0, 1);
    ASSERT_TRUE(sim::driverTick(1));
    EXPECT_EQ(requests(1, MicrophoneStatus).size(), 2u);
    EXPECT_TRUE(requests(1, MicrophoneWrite).empty());
    sim::setDriverStatus(1, 19200, 800, 1);
    ASSERT_TRUE(sim::driverTick(1));
    ASSERT_EQ(requests(1, MicrophoneWrite).size(), 1u);
    EXPECT_EQ(requests(1, MicrophoneWrite)[0].length, 800);
}

TEST_F(StreamWorld, MicrophoneBufferBelowTwentyMillisecondsEndsThePump) {
    // One byte either side of the limit: 3839 ends the microphone pump, 3840 lets it run.
    for (std::uint32_t bufferBytes : {3839u, 3840u}) {
        SCOPED_TRACE(bufferBytes);
        // Assigning the whole driver object replaces what the previous pass set.
        config_["driver"] = {{"microphone", {{"bufferBytes", bufferBytes}}}};
        clearCaptured();
        VirtualAudioManager m;
        applyConfig();
        ASSERT_TRUE(m.discoverEndpoints());
        ASSERT_EQ(m.openChannel(), 0u);
        ASSERT_TRUE(eventually([] { return sim::dataWaiters(0) > 0; }));
        if (bufferBytes < 3840) {
            // The error is awaited first; otherwise zero waiters could just mean that the pump had
            // not got that far.
            ASSERT_TRUE(eventually([] { return anyLineContains("buffer below 3840", Error); }));
            EXPECT_EQ(sim::dataWaiters(1), 0);
        } else {
            EXPECT_TRUE(eventually([] { return sim::dataWaiters(1) > 0; }));
        }
        m.closeChannel();
    }
}

TEST_F(StreamWorld, SpeakerBytesOneReadPerEventAndNoSinkMeansSilence) {
    ASSERT_EQ(open(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    ASSERT_TRUE(sim::driverTick(1)); // no sink: zeros go out
    auto silent = sim::microphoneBytes();
    ASSERT_EQ(silent.size(), 3840u);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](std::uint8_t b) { return b == 0; }));
    registerSinks();
    sim::clearDriverRequests();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sim::driverTick(0));
    }
    // Three events give three reads of 1920 bytes, so a pump goes back to waiting after one read
    // and does not drain the driver in a loop.
    EXPECT_EQ(requests(0, SpeakerRead).size(), 3u);
    EXPECT_EQ(host_.reads(), (std::vector<std::uint32_t>{1920, 1920, 1920}));
}

TEST_F(StreamWorld, OpenAndCloseCallbacksCarryTheState) {
    ASSERT_EQ(open(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    ASSERT_TRUE(manager_.setDeviceEventSink(&kEventSink, &host_)); // events without a data sink
    sim::openStream(1, true);
    ASSERT_TRUE(eventually([&] { return host_.micOpened == 1; }));
    EXPECT_EQ(manager_.getMicrophoneState(), 5);
    EXPECT_TRUE(boundary::readDriverFlag11() == false); // the process-wide manager has no channel
    sim::openStream(1, false);
    ASSERT_TRUE(eventually([&] { return host_.micClosed == 1; }));
    sim::openStream(0, true);
    ASSERT_TRUE(eventually([&] { return host_.spkOpened == 1; }));
    clearCaptured();
    sim::failDriverRequest(SpeakerState, true);
    sim::openStream(0, false);
    // The close event needs a state read before the host is told. Waiting for the failure line
    // shows that the event was handled, so the zero count below means the callback was withheld,
    // not late.
    ASSERT_TRUE(eventually([] { return anyLineContains("speaker state read failed: -1", Error); }));
    EXPECT_EQ(host_.spkClosed, 0);
    sim::failDriverRequest(SpeakerState, false);
}

TEST_F(StreamWorld, DataFailureCallsOnErrorOnceAndTheOtherPumpRunsOn) {
    ASSERT_EQ(open(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    registerSinks();
    sim::failDriverRequest(MicrophoneWrite, true);
    sim::driverSignal(1);
    ASSERT_TRUE(eventually([&] { return host_.errors == 1; }));
    EXPECT_EQ(host_.lastError.load(), kErrGeneral);
    EXPECT_TRUE(eventually([] { return sim::dataWaiters(1) == 0; }));
    // Ticking the speaker after the microphone pump has ended shows that the failure stays on its
    // own side; the error count is read again afterwards to catch a repeated onError.
    ASSERT_TRUE(sim::driverTick(0));
    EXPECT_EQ(host_.reads().size(), 1u);
    EXPECT_EQ(host_.errors, 1);
    sim::failDriverRequest(MicrophoneWrite, false);
}

TEST_F(StreamWorld, OversizedOrNegativeSpeakerCountsEndThePump) {
    // 19201 is one byte above the buffer size used in the tests above, and -5 is no length at all.
    // Both must end in one error, with no speaker data passed to the host.
    for (std::int64_t count : {19201, -5}) {
        SCOPED_TRACE(count);
        // Declared before the manager so that it is destroyed after it: the manager holds a
        // pointer to this record as sink context.
        HostRecord host;
        VirtualAudioManager m;
        applyConfig();
        ASSERT_TRUE(m.discoverEndpoints());
        ASSERT_EQ(m.openChannel(), 0u);
        ASSERT_TRUE(pumpsWaiting());
        m.setStreamDataSink(&kDataSink, &host);
        m.setDeviceEventSink(&kEventSink, &host);
        sim::scriptTransferred(0, {count});
        sim::driverSignal(0);
        ASSERT_TRUE(eventually([&] { return host.errors == 1; }));
        EXPECT_TRUE(host.reads().empty());
        m.closeChannel();
    }
}

// The microphone is opened and checked first, so a mismatch there leaves the speaker without a
// single request. A mismatch on the speaker is found with the microphone already open, which then
// has to be closed again: its state reads -1 and no pump waits on it.
TEST_F(StreamWorld, FormatMismatchClosesEverything) {
    struct Case {
        const char *side;
        const char *field;
        int value;
        bool speakerOpened;
    } cases[] = {{"microphone", "cbSize", 0, false}, {"speaker", "channelMask", 1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.side);
        config_["driver"] = {{c.side, {{c.field, c.value}}}};
        applyConfig();
        sim::clearDriverRequests();
        VirtualAudioManager m;
        ASSERT_TRUE(m.discoverEndpoints());
        EXPECT_EQ(m.openChannel(), kErrGeneral);
        EXPECT_FALSE(m.channelsOpen());
        EXPECT_EQ(m.getMicrophoneState(), -1);
        EXPECT_EQ(!sim::driverRequests(0).empty(), c.speakerOpened);
        EXPECT_EQ(sim::dataWaiters(1), 0);
    }
}

TEST_F(StreamWorld, ClosedChannelWrappersAnswerWithoutARequest) {
    applyConfig();
    clearCaptured();
    VirtualAudioStatus status{};
    std::uint8_t buffer[16];
    EXPECT_EQ(manager_.getMicrophoneState(), -1);
    // Without an open channel the wrappers return fixed error values, and neither a log line nor a
    // driver request results.
    EXPECT_EQ(manager_.writeMicrophoneData(buffer, 16, status), -0x0E003012);
    EXPECT_TRUE(capturedLines().empty());
    EXPECT_TRUE(sim::driverRequests(1).empty());
    EXPECT_EQ(manager_.openChannel(), kErrGeneral); // no identity: nothing touched, no priming
    EXPECT_TRUE(sim::primedEndpoints().empty());
}

TEST_F(StreamWorld, LongFilterPathIsRefusedAtOpen) {
    // The prefix adds 4 characters to the 260, giving a path of 264. Discovery still accepts the
    // endpoint; the length is refused only when the channel is opened.
    config_["endpoints"][2]["properties"]["filterPath"] = "\\\\?\\" + std::string(260, 'x');
    applyConfig();
    ASSERT_TRUE(manager_.discoverEndpoints());
    EXPECT_EQ(manager_.openMicrophoneChannel(nullptr), nullptr);
    EXPECT_TRUE(anyLineContains("too long", Error));
}

// Ticks on both sides run against 200 rounds of sink changes. The data sink alternates between two
// hosts and is cleared on every seventh round, the event sink is null on every third, so pumps
// meet replaced and missing sinks in many combinations.
TEST_F(StreamWorld, SinksReplacedAndClearedWhileStreaming) {
    ASSERT_EQ(open(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            sim::driverTick(0);
            sim::driverTick(1);
        }
    });
    HostRecord other;
    for (int i = 0; i < 200; ++i) {
        manager_.setStreamDataSink(&kDataSink, i % 2 ? &host_ : &other);
        manager_.setDeviceEventSink(i % 3 ? &kEventSink : nullptr, &host_);
        if (i % 7 == 0) {
            manager_.setStreamDataSink(nullptr, nullptr);
        }
    }
    stop = true;
    ticker.join();
    // Closes while the second host record is still in scope, as a pump may have been given its
    // address.
    manager_.closeChannel();
    EXPECT_EQ(host_.errors, 0);
}

} // namespace
} // namespace halcyd::test

namespace halcyd::test {
namespace {

// A host that stops the library, or swaps its own sink, from inside a callback.
void stopFromInside(void *, std::uint32_t, void *context) {
    static_cast<VirtualAudioManager *>(context)->stopAndUninstall();
}
// Has static lifetime, so the pointer registered from inside a callback stays valid after that
// callback returns. Both slots take the same function because their signatures match.
StreamDataSink g_replacement{&stopFromInside, &stopFromInside};
void replaceFromInside(void *, std::uint32_t, void *context) {
    // Passes the same context on, so the replacement also receives the manager it will try to
    // stop.
    static_cast<VirtualAudioManager *>(context)->setStreamDataSink(&g_replacement, context);
}

// A stop has to wait for the pumps, so one made from a pump's own callback would wait for itself.
// It is refused with a log line instead, and the channel and device stay as they were. A tick that
// returns true shows that the callback came back.
TEST_F(StreamWorld, CallbacksThatStopOrReplaceDoNotDeadlock) {
    ASSERT_EQ(open(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    StreamDataSink replacing{&replaceFromInside, &replaceFromInside};
    ASSERT_TRUE(manager_.setStreamDataSink(&replacing, &manager_));
    ASSERT_TRUE(sim::driverTick(1)); // the sink replaces itself and returns
    clearCaptured();
    ASSERT_TRUE(sim::driverTick(1)); // the replacement asks to stop: refused on the pump
    EXPECT_TRUE(anyLineContains("stop refused on a pump or wait thread", Error));
    EXPECT_TRUE(manager_.channelsOpen());
    EXPECT_FALSE(sim::devices().empty());
}

} // namespace
} // namespace halcyd::test
