// The presenter's microphone against a sound server of the test's own, on
// each server a desktop may have: what the window learns when the server
// restarts or stops answering, and the audio library's own virtual microphone.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "connected_presenter.h"
#include "halcydsdk/virtual_device_names.h"
#include "support/private_pulse_server.h"
#include "support/sound_server_kinds.h"
#include "support/temp_sysroot.h"
#include "support/test_in_own_process.h"

namespace quillon::test {
namespace {

using ::testing::_;

// The folder of the process's sound server, which its environment names from
// the process's start.
constexpr char kServerFolderVariable[] = "QUILLON_TEST_SOUND_SERVER_FOLDER";

// The sound server, made before the fixture's threads start and ended after
// them, in the folder its clients were led to as the process started.
struct SoundServerOfThisProcess {
    explicit SoundServerOfThisProcess(SoundServerKind kind)
        : pulse(kind, std::getenv(kServerFolderVariable) ? std::getenv(kServerFolderVariable)
                                                         : (currentSysroot() / "run" / "sound-server").string()) {}
    // A server the test stopped (SIGSTOP) is let go on as it ends.
    PrivatePulseServer pulse;
};

// The client library reads the server's address on threads of its own, while
// the fixture's servers and tasks, and the process's own pools, run threads
// from before the server is made until after it ends: each test runs in a
// process of its own whose environment names the server from its start.
class PresenterMicrophoneServerTest_InItsOwnProcess : public ::testing::TestWithParam<SoundServerKind> {
protected:
    void runInItsOwnProcess(const std::string &test) {
        const std::filesystem::path folder = makeTempDir("sound-server");
        std::map<std::string, std::optional<std::string>> environment{{kServerFolderVariable, folder.string()}};
        for (const auto &[name, value] : PrivatePulseServer::clientEnvironment(GetParam(), folder)) {
            environment.emplace(name, value);
        }
        EXPECT_TRUE(passesInItsOwnProcess("SoundServers/PresenterMicrophoneServerTest.DISABLED_" + test + "/" +
                                              soundServerName(GetParam()),
                                          environment));
    }
};

// TEST_P(PresenterMicrophoneServerTest, name), run in a process of its own.
#define MICROPHONE_SERVER_TEST(name)                                                                                   \
    TEST_P(PresenterMicrophoneServerTest_InItsOwnProcess, name) {                                                      \
        runInItsOwnProcess(#name);                                                                                     \
    }                                                                                                                  \
    TEST_P(PresenterMicrophoneServerTest, DISABLED_##name)

class PresenterMicrophoneServerTest : private SoundServerOfThisProcess,
                                      public ConnectedPresenterFixture,
                                      public ::testing::WithParamInterface<SoundServerKind> {
protected:
    PresenterMicrophoneServerTest() : SoundServerOfThisProcess(GetParam()) {}
    using SoundServerOfThisProcess::pulse;

    void SetUp() override {
        if (const std::string missing = pulse.missingProgram(); !missing.empty()) {
            GTEST_SKIP() << missing << " is not installed";
        }
        ASSERT_TRUE(pulse.start()) << pulse.log();
        ConnectedPresenterFixture::SetUp();
        useTestFeatureTable();
        makePresenter();
        presenter->setDevicePlatform(1);
        presenter->setControlledVersionCode("2.0.0");
        ON_CALL(view, setMicrophoneState(_)).WillByDefault([this](int count) { shownCounts.push_back(count); });
    }
    void TearDown() override {
        if (presenter) {
            presenter->deleteControlView(&view, nullptr);
        }
        ConnectedPresenterFixture::TearDown();
    }

    bool microphoneSwitch() {
        return Common::LocalConfig::instance()->getLocalSetting<bool>(kDevice, "microphone_switch", false);
    }
    // Whether the window was last shown `count` microphones, waiting for it a while.
    bool windowShows(int count) {
        return pumpFor([&] { return !shownCounts.empty() && shownCounts.back() == count; }, 20000);
    }
    static double secondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    NiceView view;
    std::vector<int> shownCounts;
};

MICROPHONE_SERVER_TEST(TheWindowFollowsTheMicrophonesThroughAServerRestart) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    presenter->addControlView(&view);
    presenter->initMicrophone(true);
    ASSERT_TRUE(windowShows(1));

    pulse.stop();
    EXPECT_TRUE(windowShows(0)) << "the microphone went with the server";
    ASSERT_TRUE(pulse.start()) << pulse.log();
    ASSERT_GE(pulse.loadSource("mic2", "Headset Microphone"), 0);
    EXPECT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);
}

// The server answers that there is no microphone to forward: a start-up drops
// the stored choice, and an open answers that there is no device.
MICROPHONE_SERVER_TEST(TheAudioLibrarysVirtualMicrophoneIsNoMicrophoneToForward) {
    ASSERT_GE(pulse.loadSource(halcyd::kVirtualMicrophoneName, "Microphone (Halcyd Virtual Audio Device)"), 0);
    Common::LocalConfig::instance()->setLocalSetting(kDevice, "microphone_switch", true, false);
    presenter->addControlView(&view);
    EXPECT_CALL(view, showMicrophoneGuide()).Times(0);
    presenter->initMicrophone(true);
    EXPECT_TRUE(windowShows(0));
    // Once the server has listed what it has.
    EXPECT_TRUE(pumpFor([&] { return !microphoneSwitch(); }, 20000));
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneNoDevice);
    EXPECT_EQ(presenter->getMicrophoneState(), 0);
}

// A server stopped (SIGSTOP) holds its connections open and answers nothing:
// the window's thread is not held for the server's time-outs, and the
// microphone the server had is not taken for none.
MICROPHONE_SERVER_TEST(AServerThatDoesNotAnswerKeepsTheUsersChoice) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    presenter->addControlView(&view);
    struct Case {
        const char *label;
        // Another session watches the microphones since before the server stopped.
        bool watchedBefore;
        int userOpen;
    };
    // Watched: the last list counts the microphone and the open goes on (no
    // pb channel here). Not watched: the list cannot be read. The presenter's
    // own model watches once it has one: a later start does not let the
    // watch go first.
    for (const Case c : {Case{"not watched", false, ControlPresenter::kMicrophoneModelNotWorking},
                         Case{"watched before", true, ControlPresenter::kMicrophoneNotSent}}) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<microphone::MicrophoneModel> otherSession;
        if (c.watchedBefore) {
            otherSession = std::make_unique<microphone::MicrophoneModel>();
            otherSession->start();
            ASSERT_TRUE(pumpFor([&] { return otherSession->count_known(); }, 20000));
        }
        Common::LocalConfig::instance()->setLocalSetting(kDevice, "microphone_switch", true, false);
        ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
        const auto start = std::chrono::steady_clock::now();
        presenter->initMicrophone(true);
        const int code = presenter->sendOpenMicrophone(nullptr, true);
        // Far below the server's time-outs (seconds for each step), far above
        // what the calls take.
        EXPECT_LT(secondsSince(start), 2.5);
        EXPECT_EQ(code, c.userOpen);
        EXPECT_TRUE(microphoneSwitch()) << "the user's choice was kept";

        ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
        EXPECT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);
        shownCounts.clear();
    }
}

// A server stopped (SIGSTOP) answers nothing, but the window's thread never
// waits for it: not while monitoring runs (each echo and each peer version
// change starts a new model), nor before the first model has started. Until
// the server answers the window is told what is known (nothing yet), then
// what it says. Each call takes milliseconds; the server's time-outs held the
// window's thread a second or three for each.
MICROPHONE_SERVER_TEST(TheWindowsThreadNeverWaitsForAServerThatDoesNotAnswer) {
    using Clock = std::chrono::steady_clock;
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    presenter->addControlView(&view);
    // Five calls each, far below one server time-out together.
    constexpr double kFiveCalls = 2.0;

    // Before any model started: the window is told of no microphone at once.
    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(presenter->getMicrophoneState(), 0);
        presenter->syncMicrophoneState();
    }
    const double asked = secondsSince(start);
    EXPECT_LT(asked, kFiveCalls) << "state asked of a server that does not answer";
    ASSERT_FALSE(shownCounts.empty());
    EXPECT_EQ(shownCounts.back(), 0);

    // The first model starts with nothing known, and the window hears of the
    // microphone once the server answers.
    start = Clock::now();
    presenter->initMicrophone(true);
    EXPECT_LT(secondsSince(start), kFiveCalls / 5);
    EXPECT_EQ(shownCounts.back(), 0);
    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    ASSERT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);

    // Monitoring runs when the server stops: new models do not wait for it.
    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        presenter->initMicrophone(i % 2 == 0);
        presenter->syncMicrophoneState();
    }
    const double replaced = secondsSince(start);
    EXPECT_LT(replaced, kFiveCalls) << "new models waited for a server that does not answer";
    std::printf("five state calls: %.3f s, five new models: %.3f s\n", asked, replaced);
    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    EXPECT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);
}

// The user's choice is restored, and the guide offered, once the server has
// answered with its microphones.
MICROPHONE_SERVER_TEST(TheChoiceAndTheGuideWaitForTheServersAnswer) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    presenter->addControlView(&view);
    int guides = 0;
    EXPECT_CALL(view, showMicrophoneGuide()).WillRepeatedly([&guides] { ++guides; });
    Common::LocalConfig::instance()->setLocalSetting(kDevice, "microphone_switch", true, false);
    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    presenter->initMicrophone(true);
    EXPECT_EQ(guides, 0) << "no microphone known yet";
    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    ASSERT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);
    EXPECT_TRUE(pumpFor([&] { return guides > 0; }, 20000));
    EXPECT_EQ(guides, 1);
    EXPECT_TRUE(microphoneSwitch()) << "a restore that could not be sent keeps the choice";
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneNotSent);
}

// The choice to forward the microphone is stored on; the session connects and
// the sound server comes up after the start's wait gave up, with no
// microphone; a headset is plugged later and the user does nothing. The
// restore is decided by the server's first list: the choice is dropped, as
// when the server had no microphone at the start, and the headset is shown,
// never opened unasked.
MICROPHONE_SERVER_TEST(AMicrophonePluggedAfterALateServersFirstListIsNotOpenedUnasked) {
    pulse.stop();
    connectSession();
    Common::LocalConfig::instance()->setLocalSetting(kDevice, "microphone_switch", true, false);
    presenter->addControlView(&view);
    presenter->initMicrophone(true);
    ASSERT_TRUE(pumpFor([&] { return !presenter->getMicrophoneModel()->listing(); }, 20000))
        << "the start's wait gives up without a server";
    ASSERT_TRUE(pulse.start()) << pulse.log();
    EXPECT_TRUE(pumpFor([&] { return !microphoneSwitch(); }, 20000)) << "decided by the server's first list";

    ASSERT_GE(pulse.loadSource("mic1", "Headset Microphone"), 0);
    EXPECT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);
    drain();
    // A close the user asks for now is the only request the peer receives:
    // requests reach it in the order sent.
    presenter->sendCloseMicrophone();
    ASSERT_TRUE(pumpFor([&] { return !audioPolicies().empty() && audioPolicies().back() == 0; }));
    EXPECT_EQ(audioPolicies(), std::vector<int>{0}) << "the microphone was opened with nobody asking";
}

// Each later start (the echo of a reconnection) shows what is known: the
// window is never told "no microphone" while the watch would start over.
MICROPHONE_SERVER_TEST(ALaterStartShowsWhatIsKnown) {
    ASSERT_GE(pulse.loadSource("mic1", "USB Microphone"), 0);
    presenter->addControlView(&view);
    presenter->initMicrophone(true);
    ASSERT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);
    for (const bool offerGuide : {true, false, true}) {
        shownCounts.clear();
        presenter->initMicrophone(offerGuide);
        presenter->syncMicrophoneState();
        ASSERT_TRUE(windowShows(1)) << ::testing::PrintToString(shownCounts);
        drain();
        EXPECT_EQ(std::count(shownCounts.begin(), shownCounts.end(), 0), 0) << ::testing::PrintToString(shownCounts);
    }
}

INSTANTIATE_TEST_SUITE_P(SoundServers, PresenterMicrophoneServerTest, everySoundServer(), soundServerTestName);
INSTANTIATE_TEST_SUITE_P(SoundServers, PresenterMicrophoneServerTest_InItsOwnProcess, everySoundServer(),
                         soundServerTestName);

} // namespace
} // namespace quillon::test
