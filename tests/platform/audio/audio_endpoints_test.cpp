#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/audio_endpoints.h"
#include "support/private_pulse_server.h"
#include "support/sound_server_kinds.h"

namespace audio = platform::audio;

namespace {

// Every notification as one line, in arrival order. It unregisters itself
// when it goes, should a failed check have left it registered.
class RecordingClient : public audio::IEndpointNotificationClient {
public:
    RecordingClient() = default;
    RecordingClient(const RecordingClient &) = delete;
    RecordingClient &operator=(const RecordingClient &) = delete;
    ~RecordingClient() {
        long hr = audio::kFail;
        if (auto enumerator = audio::createEndpointEnumerator(hr)) {
            enumerator->unregisterEndpointNotificationCallback(this);
        }
    }

    void onDeviceStateChanged(const std::string &id, uint32_t state) override {
        push("state " + id + " " + std::to_string(state));
    }
    void onDeviceAdded(const std::string &id) override { push("added " + id); }
    void onDeviceRemoved(const std::string &id) override { push("removed " + id); }
    void onDefaultDeviceChanged(audio::Flow flow, audio::Role, const std::string &id) override {
        push("default " + std::to_string(static_cast<int>(flow)) + " " + id);
    }

    // Waits until `count` lines arrived (at most a few seconds); all lines so far.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= count; });
        return lines_;
    }
    // Waits (generously: a server restarts meanwhile) until the line arrived.
    bool waitForLine(const std::string &line) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(20),
                              [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void push(std::string line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(line));
        }
        wake_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> lines_;
};

std::vector<std::string> ids(const std::vector<audio::AudioEndpoint> &endpoints) {
    std::vector<std::string> out;
    for (const auto &endpoint : endpoints) {
        out.push_back(endpoint.id);
    }
    return out;
}

class AudioEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse.start()) << pulse.log(); }
    quillon::test::PrivatePulseServer pulse;
};

} // namespace

TEST_F(AudioEndpointsTest, SourcesAreCaptureEndpointsSinksRenderOnesAndMonitorsNone) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    ASSERT_GE(pulse.loadSink("speakers", "Speakers"), 0); // brings a monitor source along

    long hr = audio::kFail;
    auto enumerator = audio::createEndpointEnumerator(hr);
    ASSERT_TRUE(enumerator);
    ASSERT_EQ(hr, audio::kOk);

    std::vector<audio::AudioEndpoint> capture;
    ASSERT_EQ(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, capture), audio::kOk);
    EXPECT_EQ(ids(capture), std::vector<std::string>{"mic1"});
    EXPECT_EQ(capture[0].friendlyName, u"USB Microphone");

    std::vector<audio::AudioEndpoint> render;
    ASSERT_EQ(enumerator->enumAudioEndpoints(audio::Flow::Render, audio::kStateActive, render), audio::kOk);
    EXPECT_EQ(ids(render), std::vector<std::string>{"speakers"});

    std::vector<audio::AudioEndpoint> all;
    ASSERT_EQ(enumerator->enumAudioEndpoints(audio::Flow::All, audio::kStateActive, all), audio::kOk);
    EXPECT_EQ(all.size(), 2u);

    audio::AudioEndpoint found;
    ASSERT_EQ(enumerator->getDevice("speakers", found), audio::kOk);
    EXPECT_EQ(found.flow, audio::Flow::Render);
    EXPECT_EQ(enumerator->getDevice("speakers.monitor", found), audio::kNotFound);
    EXPECT_EQ(enumerator->getDevice("nothing-like-it", found), audio::kNotFound);
}

TEST_F(AudioEndpointsTest, PluggingRaisesAddedThenActiveAndUnpluggingNotPresentThenRemoved) {
    long hr = audio::kFail;
    auto enumerator = audio::createEndpointEnumerator(hr);
    ASSERT_TRUE(enumerator);
    RecordingClient client;
    ASSERT_EQ(enumerator->registerEndpointNotificationCallback(&client), audio::kOk);
    EXPECT_EQ(enumerator->registerEndpointNotificationCallback(&client), audio::kOk);

    int mic = pulse.loadSource("mic2", "Headset");
    ASSERT_GE(mic, 0);
    ASSERT_TRUE(pulse.unload(mic));
    // The new source also became the default microphone, and the default
    // went with it (an empty id: no default).
    auto lines = client.waitFor(6);
    std::vector<std::string> changes;
    std::vector<std::string> defaults;
    for (const auto &line : lines) {
        (line.rfind("default", 0) == 0 ? defaults : changes).push_back(line);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"added mic2", "state mic2 1", "state mic2 4", "removed mic2"}));
    EXPECT_EQ(defaults, (std::vector<std::string>{"default 1 mic2", "default 1 "}));

    // Gone from the server, still known to lookups.
    audio::AudioEndpoint gone;
    ASSERT_EQ(enumerator->getDevice("mic2", gone), audio::kOk);
    EXPECT_EQ(gone.state, audio::kStateNotPresent);
    EXPECT_EQ(gone.flow, audio::Flow::Capture);
    EXPECT_EQ(gone.friendlyName, u"Headset");

    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kOk);
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kNotFound);
}

TEST_F(AudioEndpointsTest, WithoutAServerEnumerationFailsAndARegistrationWaitsForIt) {
    pulse.stop();
    long hr = audio::kFail;
    auto enumerator = audio::createEndpointEnumerator(hr);
    ASSERT_TRUE(enumerator);
    std::vector<audio::AudioEndpoint> capture;
    EXPECT_NE(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, capture), audio::kOk);
    EXPECT_TRUE(capture.empty());
    RecordingClient client;
    EXPECT_EQ(enumerator->registerEndpointNotificationCallback(&client), audio::kFalse);
    EXPECT_NE(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, capture), audio::kOk);

    // The server comes: what it has reaches the client as new.
    ASSERT_TRUE(pulse.start()) << pulse.log();
    ASSERT_GE(pulse.loadSource("late", "Late Microphone"), 0);
    EXPECT_TRUE(client.waitForLine("state late 1")) << ::testing::PrintToString(client.lines());
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kOk);
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kNotFound);
}

namespace {

// On each sound server a desktop may have. A server the test stopped (SIGSTOP)
// is let go on as it ends.
class AudioServerTest : public ::testing::TestWithParam<quillon::test::SoundServerKind> {
protected:
    void SetUp() override {
        if (const std::string missing = pulse.missingProgram(); !missing.empty()) {
            GTEST_SKIP() << missing << " is not installed";
        }
        ASSERT_TRUE(pulse.start()) << pulse.log();
        enumerator = audio::createEndpointEnumerator(hr);
        ASSERT_TRUE(enumerator);
    }
    std::vector<std::string> capture() {
        std::vector<audio::AudioEndpoint> endpoints;
        EXPECT_EQ(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, endpoints), audio::kOk);
        return ids(endpoints);
    }

    quillon::test::PrivatePulseServer pulse{GetParam()};
    long hr = audio::kFail;
    std::unique_ptr<audio::EndpointEnumerator> enumerator;
};

} // namespace

TEST_P(AudioServerTest, AServerThatRestartsIsReportedGoneAndThenWatchedAgain) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    RecordingClient client;
    ASSERT_EQ(enumerator->registerEndpointNotificationCallback(&client), audio::kOk);
    EXPECT_EQ(capture(), std::vector<std::string>{"mic1"});

    pulse.stop();
    EXPECT_TRUE(client.waitForLine("state mic1 4")) << ::testing::PrintToString(client.lines());
    EXPECT_TRUE(client.waitForLine("removed mic1"));
    std::vector<audio::AudioEndpoint> none;
    EXPECT_NE(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, none), audio::kOk);
    audio::AudioEndpoint gone;
    ASSERT_EQ(enumerator->getDevice("mic1", gone), audio::kOk);
    EXPECT_EQ(gone.state, audio::kStateNotPresent);

    ASSERT_TRUE(pulse.start()) << pulse.log();
    ASSERT_GE(pulse.loadSource("mic2", "Headset"), 0);
    EXPECT_TRUE(client.waitForLine("added mic2")) << ::testing::PrintToString(client.lines());
    EXPECT_TRUE(client.waitForLine("state mic2 1"));
    EXPECT_EQ(capture(), std::vector<std::string>{"mic2"});

    // A client that comes after the restart is watched too.
    RecordingClient later;
    ASSERT_EQ(enumerator->registerEndpointNotificationCallback(&later), audio::kOk);
    int mic3 = pulse.loadSource("mic3", "Webcam");
    ASSERT_GE(mic3, 0);
    EXPECT_TRUE(later.waitForLine("state mic3 1")) << ::testing::PrintToString(later.lines());
    EXPECT_TRUE(client.waitForLine("state mic3 1"));
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&later), audio::kOk);
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kOk);
}

// A server stopped (SIGSTOP) holds its connections open and answers nothing.
TEST_P(AudioServerTest, AServerThatDoesNotAnswerIsNeverWaitedForSeconds) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    using Clock = std::chrono::steady_clock;
    // Below one time-out of the server's (3 s), far above what the calls take.
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    {
        // Watched before it stopped: the last known list answers.
        RecordingClient client;
        ASSERT_EQ(enumerator->registerEndpointNotificationCallback(&client), audio::kOk);
        ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
        auto start = Clock::now();
        EXPECT_EQ(capture(), std::vector<std::string>{"mic1"});
        audio::AudioEndpoint found;
        EXPECT_EQ(enumerator->getDevice("mic1", found), audio::kOk);
        RecordingClient second;
        EXPECT_EQ(enumerator->registerEndpointNotificationCallback(&second), audio::kOk);
        EXPECT_LT(seconds(Clock::now() - start), 2.5);
        EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&second), audio::kOk);
        EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kOk);
    }
    // Not watched yet: the registration gives up waiting, and the client hears
    // of the microphone once the server answers.
    RecordingClient client;
    auto start = Clock::now();
    EXPECT_EQ(enumerator->registerEndpointNotificationCallback(&client), audio::kFalse);
    std::vector<audio::AudioEndpoint> unknown;
    EXPECT_NE(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, unknown), audio::kOk);
    EXPECT_LT(seconds(Clock::now() - start), 2.5);
    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    EXPECT_TRUE(client.waitForLine("state mic1 1")) << ::testing::PrintToString(client.lines());
    EXPECT_EQ(capture(), std::vector<std::string>{"mic1"});
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kOk);
}

// An enumerator for a thread that must never wait for the server (a
// window's): against a server that does not answer and that nothing watches,
// every call answers at once, and the client it registered hears of the
// microphone once the server answers. Another thread learns of that by
// waiting for the endpoints.
TEST_P(AudioServerTest, AnEnumeratorToldNotToWaitNeverWaitsForTheServer) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    enumerator->stopWaitingForServer();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<audio::AudioEndpoint> unknown;
    EXPECT_EQ(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, unknown), audio::kFail);
    RecordingClient client;
    EXPECT_EQ(enumerator->registerEndpointNotificationCallback(&client), audio::kFalse);
    EXPECT_NE(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, unknown), audio::kOk);
    EXPECT_EQ(enumerator->waitForEndpoints(), audio::kFalse);
    // Far below the server's waits (a second to register, three to list).
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.9);

    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    long waiterHr = audio::kFail;
    auto waiter = audio::createEndpointEnumerator(waiterHr);
    ASSERT_TRUE(waiter);
    long answered = audio::kFail;
    std::thread waiting([&] { answered = waiter->waitForEndpoints(); });
    waiting.join();
    EXPECT_EQ(answered, audio::kOk);
    EXPECT_TRUE(client.waitForLine("state mic1 1")) << ::testing::PrintToString(client.lines());
    EXPECT_EQ(capture(), std::vector<std::string>{"mic1"});
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kOk);
    // Nothing watches any more: nothing to wait for.
    EXPECT_EQ(waiter->waitForEndpoints(), audio::kFail);
}

INSTANTIATE_TEST_SUITE_P(SoundServers, AudioServerTest, quillon::test::everySoundServer(),
                         quillon::test::soundServerTestName);
