// The virtual speaker's record stream on a sound server that is slow to answer
// (a busy machine's, held here with SIGSTOP): a pause of a second and a half
// still opens it, and a server that does not answer fails it within the open's
// bound, with a reason that says so, not the context's "OK".
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halcydsdk/logger.h"
#include "halcydsdk/sound_server/server_connection.h"
#include "halcydsdk/sound_server/speaker_monitor.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "support/private_pulse_server.h"

// Its own namespace: the folder's tests are compiled together.
namespace halcyd::test::speaker_monitor {
namespace {

using namespace std::chrono_literals;
using quillon::test::PrivatePulseServer;
using quillon::test::SoundServerKind;

class SpeakerMonitorOn : public ::testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override {
        const std::string missing = server_.missingProgram();
        if (!missing.empty()) {
            GTEST_SKIP() << soundServerName(server_.kind()) << " cannot start here: " << missing << " is not installed";
        }
        ASSERT_TRUE(server_.start()) << server_.log();
        ASSERT_GE(server_.loadSink("real_out", "RealSpeakers"), 0);
        SdkLogger::instance().exchangeSink(&captureSink);
        clearCaptured();
    }
    void TearDown() override {
        resumeServer();
        SdkLogger::instance().exchangeSink(nullptr);
        // Its thread ends before the server goes and the environment with it.
        SdkLogger::instance().shutdown();
        aloneOnceJoinedThreadsAreGone();
    }

    // Opens the speaker's stream while the server is stopped: for `pause`, or
    // (none given) until the open has returned.
    bool openWhileStopped(soundserver::SpeakerMonitor &monitor, std::chrono::milliseconds pause = {}) {
        const pid_t pid = server_.pid();
        EXPECT_EQ(::kill(pid, SIGSTOP), 0);
        stopped_ = pid;
        std::thread resume;
        if (pause.count() > 0) {
            resume = std::thread([this, pause] {
                std::this_thread::sleep_for(pause);
                resumeServer();
            });
        }
        const bool opened = monitor.open("real_out.monitor");
        if (resume.joinable()) {
            resume.join();
        }
        resumeServer();
        return opened;
    }
    void resumeServer() {
        if (const pid_t pid = stopped_.exchange(-1); pid > 0) {
            ::kill(pid, SIGCONT);
        }
    }
    static bool logged(const std::string &part) {
        for (const auto &line : capturedLines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    PrivatePulseServer server_{GetParam()};
    std::atomic<pid_t> stopped_{-1};
};

TEST_P(SpeakerMonitorOn, AServerThatAnswersLateStillOpensTheStream) {
    soundserver::ServerConnection connection;
    ASSERT_TRUE(connection.ensure());
    soundserver::SpeakerMonitor monitor(connection);
    EXPECT_TRUE(openWhileStopped(monitor, 1500ms)) << "the server answered after 1.5 s";
    EXPECT_FALSE(logged("cannot be recorded"));
    monitor.close();
}

TEST_P(SpeakerMonitorOn, AServerThatDoesNotAnswerInTimeFailsTheOpenAndTheLogSaysWhy) {
    soundserver::ServerConnection connection;
    ASSERT_TRUE(connection.ensure());
    soundserver::SpeakerMonitor monitor(connection);
    EXPECT_FALSE(openWhileStopped(monitor));
    EXPECT_TRUE(logged("real_out.monitor cannot be recorded: no answer within 5000 ms"));
    EXPECT_FALSE(logged("cannot be recorded: OK"));
    // Once the server answers again, the stream opens.
    EXPECT_TRUE(monitor.open("real_out.monitor"));
    monitor.close();
}

INSTANTIATE_TEST_SUITE_P(Servers, SpeakerMonitorOn,
                         ::testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto &info) { return soundServerName(info.param); });

} // namespace
} // namespace halcyd::test::speaker_monitor
