#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halcydsdk/virtual_device_names.h"
#include "modules/coreapp/control/model/microphone/microphone_model.h"
#include "platform/registry.h"
#include "support/fake_audio_endpoints.h"
#include "support/log_capture.h"
#include "support/private_pulse_server.h"
#include "support/sound_server_kinds.h"

namespace registry = platform::registry;

namespace {

// The counts handed to the count callback, in order, from whatever thread.
class CountRecorder {
public:
    std::function<void(int32_t)> callback() {
        return [this](int32_t count) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                counts_.push_back(count);
            }
            wake_.notify_all();
        };
    }
    // Waits until `n` counts arrived (at most a few seconds); all counts so far.
    std::vector<int32_t> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(5), [&] { return counts_.size() >= n; });
        return counts_;
    }
    // Waits (generously: a server restarts meanwhile) until a count from the
    // `from`-th on is `value`.
    bool waitForCount(int32_t value, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(20), [&] {
            return counts_.size() > from && std::find(counts_.begin() + from, counts_.end(), value) != counts_.end();
        });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_.size();
    }
    std::vector<int32_t> counts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int32_t> counts_;
};

// Notifications are logged on the layer's thread after the count callback has
// run: waits (a few seconds at most) until the line is there.
bool waitForLine(const quillon::test::LogCapture &log, const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.has("info", text)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A start whose server's microphones were not known yet awaits them off the
// caller's thread: waits (a few seconds at most) until it has them.
bool started(const microphone::MicrophoneModel &model) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (model.listing()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class MicrophoneModelPulseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse.start()) << pulse.log(); }
    quillon::test::PrivatePulseServer pulse;
};

} // namespace

TEST_F(MicrophoneModelPulseTest, CountsRealMicrophonesAndCallsBackOnEachOfTheirChanges) {
    ASSERT_GE(pulse.loadSource("virtual", "Kelvora Virtual Microphone"), 0);
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);

    quillon::test::LogCapture log;
    CountRecorder recorder;
    microphone::MicrophoneModel model;
    model.set_count_callback(recorder.callback());
    model.start();
    // Nothing watched the server: the start's count comes once it answers,
    // and so does the microphone's appearance, as the model registered first.
    EXPECT_TRUE(model.listing());
    EXPECT_EQ(recorder.waitFor(2), (std::vector<int32_t>{1, 1}));
    EXPECT_TRUE(started(model));
    EXPECT_TRUE(log.has("info", "Monitor state: succeeded")) << log.text();
    EXPECT_TRUE(log.has("info", "Microphone plugin count: 1")) << log.text();
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(model.update_microphone_count(), 1);

    // A speaker and a second own virtual microphone change nothing: the next
    // count to arrive is the one of the real microphone plugged after them.
    ASSERT_GE(pulse.loadSink("speakers", "Speakers"), 0);
    ASSERT_GE(pulse.loadSource("virtual2", "Kelvora Virtual Microphone 2"), 0);
    int mic2 = pulse.loadSource("mic2", "Headset Microphone");
    ASSERT_GE(mic2, 0);
    EXPECT_EQ(recorder.waitFor(3), (std::vector<int32_t>{1, 1, 2}));
    ASSERT_TRUE(pulse.unload(mic2));
    EXPECT_EQ(recorder.waitFor(4), (std::vector<int32_t>{1, 1, 2, 1}));
    EXPECT_EQ(model.count(), 1);
    EXPECT_TRUE(waitForLine(log, "Microphone added: mic2")) << log.text();
    EXPECT_TRUE(waitForLine(log, "Microphone state changed: mic2 NewState: 4")) << log.text();
    EXPECT_TRUE(waitForLine(log, "Microphone removed: mic2")) << log.text();
    EXPECT_EQ(log.count("Microphone state changed: virtual2"), 0);
}

TEST_F(MicrophoneModelPulseTest, WithoutAServerCountsNothingAndMonitoringFails) {
    pulse.stop();
    quillon::test::LogCapture log;
    microphone::MicrophoneModel model;
    model.start();
    ASSERT_TRUE(started(model));
    EXPECT_TRUE(log.has("info", "Monitor state: failed")) << log.text();
    EXPECT_TRUE(model.is_microphone_model_working());
    EXPECT_EQ(model.update_microphone_count(), 0);
    EXPECT_EQ(microphone::count_microphones(), 0);
}

// Models come and go while microphones are plugged and unplugged: a model's
// destruction waits for a notification in progress and nothing calls it later.
TEST_F(MicrophoneModelPulseTest, ModelsDestroyedWhileMicrophonesComeAndGo) {
    std::atomic<bool> done{false};
    std::thread plugging([&] {
        for (int i = 0; i < 6; ++i) {
            int module = pulse.loadSource("flapping", "Flapping Microphone");
            pulse.unload(module);
        }
        done.store(true);
    });
    // Per model: a callback running, and one that started after the model was gone.
    struct Watch {
        std::atomic<bool> running{false};
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
    };
    int runningAtDestruction = 0;
    int lateCalls = 0;
    std::vector<std::shared_ptr<Watch>> watches;
    while (!done.load()) {
        auto watch = std::make_shared<Watch>();
        watches.push_back(watch);
        auto model = std::make_unique<microphone::MicrophoneModel>();
        model->set_count_callback([watch](int32_t) {
            if (watch->gone.load()) {
                watch->late.fetch_add(1);
            }
            watch->running.store(true);
            // Long enough for a destruction to overlap the notification.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            watch->running.store(false);
        });
        model->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        model.reset();
        runningAtDestruction += watch->running.load() ? 1 : 0;
        watch->gone.store(true);
    }
    plugging.join();
    // Notifications still under way in the layer would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto &watch : watches) {
        lateCalls += watch->late.load();
    }
    EXPECT_EQ(runningAtDestruction, 0) << "a destruction returned while its model's callback ran";
    EXPECT_EQ(lateCalls, 0) << "a callback ran after its model was destroyed";
}

namespace {

// On each sound server a desktop may have. A server the test stopped (SIGSTOP)
// is let go on as it ends.
class MicrophoneModelServerTest : public ::testing::TestWithParam<quillon::test::SoundServerKind> {
protected:
    void SetUp() override {
        if (const std::string missing = pulse.missingProgram(); !missing.empty()) {
            GTEST_SKIP() << missing << " is not installed";
        }
        ASSERT_TRUE(pulse.start()) << pulse.log();
    }
    quillon::test::PrivatePulseServer pulse{GetParam()};
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_P(MicrophoneModelServerTest, AfterTheServerRestartsMicrophonesAreReportedGoneAndFoundAgain) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    quillon::test::LogCapture log;
    CountRecorder recorder;
    microphone::MicrophoneModel model;
    model.set_count_callback(recorder.callback());
    model.start();
    ASSERT_TRUE(started(model));
    EXPECT_TRUE(log.has("info", "Monitor state: succeeded")) << log.text();
    EXPECT_EQ(model.count(), 1);

    pulse.stop();
    EXPECT_TRUE(recorder.waitForCount(0)) << "the microphone went with the server";
    EXPECT_EQ(model.count(), 0);

    ASSERT_TRUE(pulse.start()) << pulse.log();
    const size_t before = recorder.size();
    ASSERT_GE(pulse.loadSource("mic2", "Headset Microphone"), 0);
    EXPECT_TRUE(recorder.waitForCount(1, before)) << ::testing::PrintToString(recorder.counts());
    EXPECT_EQ(model.update_microphone_count(), 1);

    // A model that starts beside it after the restart is watched too.
    CountRecorder second;
    microphone::MicrophoneModel later;
    later.set_count_callback(second.callback());
    // The server's microphones are known already: the start has them at once.
    later.start();
    EXPECT_FALSE(later.listing());
    EXPECT_EQ(log.count("Monitor state: succeeded"), 2) << log.text();
    EXPECT_EQ(later.count(), 1);
    ASSERT_GE(pulse.loadSource("mic3", "Webcam Microphone"), 0);
    EXPECT_TRUE(second.waitForCount(2)) << ::testing::PrintToString(second.counts());
    EXPECT_TRUE(recorder.waitForCount(2, before));
}

TEST_P(MicrophoneModelServerTest, TheAudioLibrarysVirtualMicrophoneIsNotAMicrophone) {
    // As the audio library makes it while a host streams.
    int virtualMicrophone =
        pulse.loadSource(halcyd::kVirtualMicrophoneName, "Microphone (Halcyd Virtual Audio Device)");
    ASSERT_GE(virtualMicrophone, 0);
    quillon::test::LogCapture log;
    CountRecorder recorder;
    microphone::MicrophoneModel model;
    model.set_count_callback(recorder.callback());
    model.start();
    EXPECT_EQ(recorder.waitFor(1), std::vector<int32_t>{0}) << "the start's count";
    EXPECT_TRUE(log.has("info", "Microphone plugin count: 0")) << log.text();
    EXPECT_EQ(model.update_microphone_count(), 0);
    EXPECT_EQ(microphone::count_microphones(), 0);

    // Its going and coming cause no recount: the counts are the real microphone's.
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    EXPECT_EQ(recorder.waitFor(2), (std::vector<int32_t>{0, 1}));
    ASSERT_TRUE(pulse.unload(virtualMicrophone));
    ASSERT_GE(pulse.loadSource(halcyd::kVirtualMicrophoneName, "Microphone (Halcyd Virtual Audio Device)"), 0);
    ASSERT_GE(pulse.loadSource("mic2", "Headset Microphone"), 0);
    EXPECT_EQ(recorder.waitFor(3), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(waitForLine(log, "Microphone added: mic2")) << log.text();
    EXPECT_EQ(log.count(std::string("Microphone added: ") + halcyd::kVirtualMicrophoneName), 0) << log.text();
    EXPECT_EQ(log.count(std::string("Microphone state changed: ") + halcyd::kVirtualMicrophoneName), 0);
}

// A server stopped (SIGSTOP) holds its connections open and answers nothing.
TEST_P(MicrophoneModelServerTest, AServerThatDoesNotAnswerIsNotWaitedForNorTakenForNoMicrophone) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    {
        microphone::MicrophoneModel first;
        first.start();
        ASSERT_TRUE(started(first));
        ASSERT_EQ(first.count(), 1);
        ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
        // The watch's last list answers, for the model and a new one beside it.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(first.update_microphone_count(), 1);
        quillon::test::LogCapture log;
        microphone::MicrophoneModel second;
        second.start();
        EXPECT_EQ(second.count(), 1);
        EXPECT_TRUE(log.has("info", "Monitor state: succeeded")) << log.text();
        EXPECT_LT(secondsSince(start), 2.5);
    }
    // Nothing watches the server now: a start returns knowing nothing, its
    // job gives up waiting within about a second, and the model hears of the
    // microphone once the server answers.
    quillon::test::LogCapture log;
    CountRecorder recorder;
    microphone::MicrophoneModel model;
    model.set_count_callback(recorder.callback());
    const auto start = std::chrono::steady_clock::now();
    model.start();
    EXPECT_TRUE(model.listing());
    EXPECT_EQ(model.update_microphone_count(), 0);
    EXPECT_FALSE(model.count_known());
    EXPECT_LT(secondsSince(start), 2.5);
    EXPECT_TRUE(started(model));
    EXPECT_TRUE(waitForLine(log, "Monitor state: failed")) << log.text();
    EXPECT_EQ(recorder.counts(), std::vector<int32_t>{0}) << "the start's count: none known";
    EXPECT_FALSE(model.count_known());
    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    EXPECT_TRUE(recorder.waitForCount(1)) << ::testing::PrintToString(recorder.counts());
    EXPECT_EQ(model.update_microphone_count(), 1);
    EXPECT_TRUE(model.count_known());
}

// Models replaced while their starts await a server that does not answer
// (as each connection's echo replaces the presenter's): each goes at once,
// its wait ended, and nothing of it is called afterwards.
TEST_P(MicrophoneModelServerTest, AModelGoesAtOnceWhileItsStartAwaitsTheServer) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    std::atomic<int> calls{0};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        microphone::MicrophoneModel model;
        model.set_count_callback([&calls](int32_t) { calls.fetch_add(1); });
        model.start();
        EXPECT_TRUE(model.listing());
        EXPECT_FALSE(model.count_known());
    }
    // Far below one give-up of the wait (a second) for each.
    EXPECT_LT(secondsSince(start), 2.0);
    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    microphone::MicrophoneModel last;
    last.start();
    EXPECT_TRUE(started(last));
    EXPECT_EQ(last.update_microphone_count(), 1);
    EXPECT_EQ(calls.load(), 0);
}

// A server that comes up after the start's wait gave up, with no microphone:
// the model still awaits it and tells its first list (none), which stays the
// first list when a microphone is plugged later.
TEST_P(MicrophoneModelServerTest, TheFirstListOfAServerThatComesUpLateIsToldAndKept) {
    pulse.stop();
    CountRecorder recorder;
    microphone::MicrophoneModel model;
    model.set_count_callback(recorder.callback());
    model.start();
    ASSERT_TRUE(started(model));
    EXPECT_EQ(recorder.waitFor(1), std::vector<int32_t>{0}) << "the start's count: none known";
    EXPECT_FALSE(model.first_count());

    ASSERT_TRUE(pulse.start()) << pulse.log();
    ASSERT_TRUE(recorder.waitForCount(0, 1)) << "the first list, without a microphone";
    EXPECT_EQ(recorder.counts(), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(model.first_count(), 0);
    EXPECT_TRUE(model.count_known());

    ASSERT_GE(pulse.loadSource("mic1", "Headset Microphone"), 0);
    EXPECT_TRUE(recorder.waitForCount(1, 2)) << ::testing::PrintToString(recorder.counts());
    EXPECT_EQ(model.first_count(), 0);
    EXPECT_EQ(model.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(SoundServers, MicrophoneModelServerTest, quillon::test::everySoundServer(),
                         quillon::test::soundServerTestName);

TEST(MicrophoneModelTest, StartRegistersOnceAndTheModelUnregistersWhenItGoes) {
    quillon::test::FakeAudioEndpoints endpoints;
    endpoints.add("mic", u"Microphone");
    {
        microphone::MicrophoneModel model;
        EXPECT_FALSE(model.is_microphone_model_working());
        model.start();
        model.start();
        EXPECT_TRUE(model.is_microphone_model_working());
        EXPECT_EQ(endpoints.registrations(), 1);
        EXPECT_EQ(endpoints.clientCount(), 1u);
    }
    EXPECT_EQ(endpoints.clientCount(), 0u);
}

TEST(MicrophoneModelTest, PlaybackEndpointsAndTheOwnVirtualMicrophoneCauseNoCallback) {
    quillon::test::FakeAudioEndpoints endpoints;
    endpoints.add("virtual", u"Mic (Kelvora Virtual Audio)");
    CountRecorder recorder;
    microphone::MicrophoneModel model;
    model.set_count_callback(recorder.callback());
    model.start();
    EXPECT_EQ(model.count(), 0);
    endpoints.add("speakers", u"Speakers", platform::audio::Flow::Render);
    endpoints.remove("virtual");
    endpoints.add("kelvora-lower", u"kelvora microphone"); // the mark is case-sensitive
    EXPECT_EQ(recorder.waitFor(1), std::vector<int32_t>{1});
    model.set_count_callback(nullptr);
    endpoints.remove("kelvora-lower");
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(recorder.waitFor(1), std::vector<int32_t>{1});
}

TEST(MicrophoneModelTest, FailingEnumeratorCountsZero) {
    quillon::test::FakeAudioEndpoints endpoints;
    endpoints.add("mic", u"Microphone");
    endpoints.failEnumerate = true;
    EXPECT_EQ(microphone::count_microphones(), 0);
    endpoints.failEnumerate = false;
    endpoints.failCreate = true;
    EXPECT_EQ(microphone::count_microphones(), 0);
    EXPECT_FALSE(microphone::is_real_microphone("mic"));
    microphone::MicrophoneModel model;
    model.start();
    EXPECT_TRUE(model.is_microphone_model_working());
    EXPECT_EQ(model.count(), 0);
}

TEST(MicrophoneModelTest, PendingCallbacksRunOnceForTheirOwnRequest) {
    microphone::MicrophoneModel model;
    std::vector<std::pair<int, int32_t>> calls;
    model.add_pending_callback(7, [&](int32_t result) { calls.push_back({7, result}); });
    model.add_pending_callback(9, [&](int32_t result) { calls.push_back({9, result}); });
    // A callback registered again under its id replaces the old one.
    model.add_pending_callback(9, [&](int32_t result) { calls.push_back({90, result}); });

    model.finish_pending_callback(8, 1);
    EXPECT_TRUE(calls.empty());
    model.finish_pending_callback(7, 1);
    model.finish_pending_callback(7, 0);
    model.finish_pending_callback(9, 0);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int32_t>>{{7, 1}, {90, 0}}));

    // A completion may register the next request under the same id.
    model.add_pending_callback(5, [&](int32_t) {
        model.add_pending_callback(5, [&](int32_t result) { calls.push_back({55, result}); });
    });
    model.finish_pending_callback(5, 1);
    model.finish_pending_callback(5, 1);
    EXPECT_EQ(calls.back(), (std::pair<int, int32_t>{55, 1}));
}

namespace {

constexpr char16_t kStore[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
constexpr char16_t kDeviceAccess[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeviceAccess\\Global\\{2EEF81BE-33FA-4800-9670-1CD474972C3F}";

void writeConsent(registry::Hive hive, std::u16string path, const std::optional<std::u16string> &value) {
    if (!value) {
        return;
    }
    registry::Key key;
    ASSERT_EQ(registry::Key::create(hive, path, key), registry::kSuccess);
    if (*value == u"<dword>") {
        ASSERT_EQ(key.setDword(u"value", 0), registry::kSuccess);
    } else if (*value != u"<no value>") {
        ASSERT_EQ(key.setString(u"value", *value), registry::kSuccess);
    }
}

struct ConsentCase {
    const char *name;
    std::optional<std::u16string> machine;
    std::optional<std::u16string> user;
    std::optional<std::u16string> nonPackaged;
    std::optional<std::u16string> deviceAccess;
    bool allowed;
};

} // namespace

TEST(MicrophoneConsentTest, PrivacySettingsDecideInTheirOrder) {
    const std::u16string longDeny = u"deny" + std::u16string(300, u' ');
    const std::vector<ConsentCase> cases = {
        {"no keys at all", {}, {}, {}, {}, true},
        {"machine deny wins over user allow", u"deny", u"Allow", u"Allow", {}, false},
        {"machine deny in capitals", u"DENY", {}, {}, {}, false},
        {"user deny", u"Allow", u"Deny", {}, {}, false},
        {"desktop apps denied in capitals", {}, u"Allow", u"DENY", {}, false},
        {"desktop apps allowed", {}, u"Allow", u"Allow", {}, true},
        {"user key without desktop apps key", {}, u"Allow", {}, {}, true},
        {"user key without a value", {}, u"<no value>", u"Allow", {}, true},
        {"older switch denies without the user key", {}, {}, {}, u"Deny", false},
        {"older switch allows", {}, {}, {}, u"Allow", true},
        {"older switch ignored beside the user key", {}, u"Allow", {}, u"Deny", true},
        {"a value that is not text is not deny", u"<dword>", {}, {}, {}, true},
        {"a value too long to read is not deny", longDeny, {}, {}, {}, true},
    };
    for (const ConsentCase &c : cases) {
        SCOPED_TRACE(c.name);
        registry::Key root;
        for (registry::Hive hive : {registry::Hive::LocalMachine, registry::Hive::CurrentUser}) {
            ASSERT_EQ(registry::Key::create(hive, u"Software", root), registry::kSuccess);
            root.deleteTree(u"");
        }
        writeConsent(registry::Hive::LocalMachine, kStore, c.machine);
        writeConsent(registry::Hive::CurrentUser, kStore, c.user);
        writeConsent(registry::Hive::CurrentUser, std::u16string(kStore) + u"\\NonPackaged", c.nonPackaged);
        writeConsent(registry::Hive::CurrentUser, kDeviceAccess, c.deviceAccess);
        EXPECT_EQ(microphone::has_microphone_permission(), c.allowed);
    }
}
