#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/audio_endpoints.h"
#include "support/private_pulse_server.h"

namespace audio = platform::audio;

namespace {

// Every notification as one line, in arrival order.
class RecordingClient : public audio::IEndpointNotificationClient {
public:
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

TEST_F(AudioEndpointsTest, WithoutAServerEnumerationAndRegistrationFail) {
    pulse.stop();
    long hr = audio::kFail;
    auto enumerator = audio::createEndpointEnumerator(hr);
    ASSERT_TRUE(enumerator);
    std::vector<audio::AudioEndpoint> capture;
    EXPECT_NE(enumerator->enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, capture), audio::kOk);
    EXPECT_TRUE(capture.empty());
    RecordingClient client;
    EXPECT_NE(enumerator->registerEndpointNotificationCallback(&client), audio::kOk);
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), audio::kNotFound);
}
