// The library on the desktop's sound server: a private PulseAudio server per
// test, the library loaded as the host loads it with HALCYD_SYSTEM chosen,
// and other programs (paplay, parec, pacat) playing and recording as a user's
// applications would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_program.h"
#include "halcydsdk/boundary.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sound_server/sound_server.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "support/numbered_tone.h"
#include "support/private_pulse_server.h"
#include "support/server_process.h"
#include "waiting.h"

namespace halcyd::test {
namespace {

using namespace std::chrono_literals;

std::string firstLine(std::string text) {
    return text.substr(0, text.find('\n'));
}

// What the descriptors of a process lead to, by number.
std::map<int, std::string> descriptors(int pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), ec).string();
    }
    return out;
}

// What the host's sinks receive and produce. The microphone produces a
// counter (never 0, so silence cannot pass for it).
struct Host {
    std::mutex mutex;
    std::vector<std::uint8_t> speaker;
    std::uint16_t counter = 0;
    std::atomic<std::uint64_t> speakerBytes{0};
    std::atomic<std::uint64_t> microphoneBytes{0};
    std::atomic<int> errors{0};
    std::atomic<std::uint32_t> lastError{0};
    std::atomic<int> opened[2] = {{0}, {0}}; // speaker, microphone
    std::atomic<int> closed[2] = {{0}, {0}};
};

void onMicrophoneData(void *buffer, std::uint32_t bytes, void *context) {
    auto *host = static_cast<Host *>(context);
    auto *samples = static_cast<std::uint16_t *>(buffer);
    std::lock_guard<std::mutex> lock(host->mutex);
    for (std::uint32_t i = 0; i < bytes / 2; ++i) {
        host->counter = host->counter == 0xFFFF ? 1 : host->counter + 1;
        samples[i] = host->counter;
    }
    host->microphoneBytes += bytes;
}
void onSpeakerData(void *buffer, std::uint32_t bytes, void *context) {
    auto *host = static_cast<Host *>(context);
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->speaker.size() < (16u << 20)) {
        auto *data = static_cast<std::uint8_t *>(buffer);
        host->speaker.insert(host->speaker.end(), data, data + bytes);
    }
    host->speakerBytes += bytes;
}
void onSpeakerOpened(void *c) {
    ++static_cast<Host *>(c)->opened[0];
}
void onSpeakerClosed(void *c) {
    ++static_cast<Host *>(c)->closed[0];
}
void onMicrophoneOpened(void *c) {
    ++static_cast<Host *>(c)->opened[1];
}
void onMicrophoneClosed(void *c) {
    ++static_cast<Host *>(c)->closed[1];
}
void onError(std::uint32_t code, void *c) {
    auto *host = static_cast<Host *>(c);
    host->lastError = code;
    ++host->errors;
}

const StreamDataSink kDataSink{&onMicrophoneData, &onSpeakerData};
const DeviceEventSink kEventSink{&onMicrophoneOpened, &onMicrophoneClosed, &onSpeakerOpened, &onSpeakerClosed,
                                 &onError};

// The loudest sample of 16-bit little-endian audio.
int peakOf(const std::vector<std::uint8_t> &bytes) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto sample = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

// Each test runs on both servers a user's desktop may have: PulseAudio, and
// PipeWire with its PulseAudio protocol and session manager (TEST_P, named
// after the server). A TEST_F of this fixture runs on PulseAudio alone.
class SoundServerHost : public SimTest, public ::testing::WithParamInterface<quillon::test::SoundServerKind> {
protected:
    static quillon::test::SoundServerKind serverOfThisTest() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->value_param()
                   ? GetParam()
                   : quillon::test::SoundServerKind::PulseAudio;
    }
    void SetUp() override {
        SimTest::SetUp();
        const std::string missing = pulse_.missingProgram();
        if (!missing.empty()) {
            GTEST_SKIP() << soundServerName(pulse_.kind()) << " cannot start here: " << missing << " is not installed";
        }
        ASSERT_TRUE(pulse_.start()) << pulse_.log();
        // The user's own devices and defaults before the library comes.
        userModules_[0] = pulse_.loadSink("real_out", "RealSpeakers");
        userModules_[1] = pulse_.loadSource("real_in", "RealMicrophone");
        ASSERT_GE(userModules_[0], 0);
        ASSERT_GE(userModules_[1], 0);
        ASSERT_TRUE(pulse_.setDefaults("real_out", "real_in"));
        // No driver package beside the host: no kernel driver is involved here.
        config_["clock"] = "real";
        applyConfig();
        setEnvironment("HALCYD_SYSTEM", "sound-server");
        clearCaptured();
    }
    void TearDown() override {
        if (HasFailure()) {
            // What the library said, for a failure that shows only on a busy
            // machine: every line from Info up (a test's own polling fills the
            // debug lines), and the last 300 of any level.
            const auto lines = capturedLines();
            const std::size_t tail = lines.size() > 300 ? lines.size() - 300 : 0;
            std::string text;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i >= tail || lines[i].level >= Info) {
                    text += lines[i].text + "\n";
                }
            }
            std::printf("The library's log lines (Info and up, then the last 300):\n%s", text.c_str());
        }
        // The library's threads end before the environment goes back.
        SimTest::TearDown();
        setEnvironment("HALCYD_SYSTEM", nullptr);
    }

    // Loads the library and registers the host's sinks after a good start.
    void load(LoadedLibrary &lib) {
        lib.setLogSink(Debug, &captureSink);
        control_ = lib.control();
        ASSERT_NE(control_, nullptr);
    }
    void startAndRegister(LoadedLibrary &lib) {
        // As a host does, start and then checkReady until each is 0: on a
        // busy machine a server may answer one request too late, or one scan
        // of the endpoints run out of its time budget.
        std::uint32_t started = 0;
        EXPECT_TRUE(eventually([&] { return (started = control_->start()) == 0u; }, 10000ms));
        ASSERT_EQ(started, 0u);
        ASSERT_TRUE(eventually([this] { return control_->checkReady() == 0u; }));
        if (stream_) {
            stream_->release(stream_);
            stream_ = nullptr;
        }
        stream_ = lib.streamOnceReady();
        ASSERT_NE(stream_, nullptr);
        ASSERT_TRUE(stream_->registerStreamSink(&kDataSink, &host_));
        ASSERT_TRUE(control_->registerSink(&IID_DeviceEventSink, &kEventSink, &host_));
    }
    // As a remote-assistance host begins: started, sinks registered, the
    // virtual device the default both ways.
    void startAsDefault(LoadedLibrary &lib) {
        load(lib);
        startAndRegister(lib);
        ASSERT_TRUE(control_->setVirtualSpeakerDefault());
        ASSERT_TRUE(control_->setVirtualMicrophoneDefault());
        ASSERT_EQ(defaultSink(), "halcyd_speaker");
        ASSERT_EQ(defaultSource(), "halcyd_microphone");
    }
    void release() {
        if (stream_) {
            stream_->release(stream_);
            stream_ = nullptr;
        }
        if (control_) {
            control_->release(control_);
            control_ = nullptr;
        }
    }
    // The sink's first samples may take a moment; the pump then runs steadily.
    bool speakerFlows() {
        return eventually([this] { return host_.speakerBytes > 19200; }, 4000ms);
    }
    static std::string defaultSink() { return firstLine(run("pactl get-default-sink")); }
    static std::string defaultSource() { return firstLine(run("pactl get-default-source")); }
    // The index of the loaded module whose arguments hold `argument`, -1 when none.
    static int moduleWith(const std::string &argument) {
        std::string list = run("pactl list short modules");
        for (std::size_t at = 0; at < list.size();) {
            std::size_t end = list.find('\n', at);
            std::string line = list.substr(at, end - at);
            if (line.find(argument) != std::string::npos) {
                return std::stoi(line);
            }
            at = end == std::string::npos ? list.size() : end + 1;
        }
        return -1;
    }
    // The loudest sample the host's speaker sink received.
    int speakerPeak() {
        std::lock_guard<std::mutex> lock(host_.mutex);
        return peakOf(host_.speaker);
    }
    // The user's microphone is a 440 Hz sine, their default: any capture
    // that lands on it is loud.
    void sineAsDefaultSource() {
        ASSERT_GE(pulse_.loadSineSource("sine_in", 440), 0);
        ASSERT_TRUE(pulse_.setDefaults("", "sine_in"));
    }
    static int virtualModules() {
        std::string list = run("pactl list short modules");
        int n = 0;
        for (const char *name : {"sink_name=halcyd_speaker", "source_name=halcyd_microphone"}) {
            n += list.find(name) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    quillon::test::PrivatePulseServer pulse_{serverOfThisTest()};
    int userModules_[2] = {-1, -1}; // the user's speaker and microphone
    Host host_;
    VirtualAudioControl *control_ = nullptr;
    VirtualAudioStream *stream_ = nullptr;
};

TEST_P(SoundServerHost, HostOrderOfCallsInstallsSwitchesRestoresAndRemoves) {
    LoadedLibrary lib;
    load(lib);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        startAndRegister(lib);
        EXPECT_EQ(virtualModules(), 2) << "both modules loaded";
        EXPECT_EQ(defaultSink(), "real_out") << "installing keeps the user's defaults";
        EXPECT_EQ(defaultSource(), "real_in");

        EXPECT_TRUE(control_->setVirtualSpeakerDefault());
        EXPECT_TRUE(control_->setVirtualMicrophoneDefault());
        EXPECT_EQ(defaultSink(), "halcyd_speaker");
        EXPECT_EQ(defaultSource(), "halcyd_microphone");
        EXPECT_TRUE(control_->isVirtualSpeakerDefault());
        EXPECT_TRUE(control_->isVirtualMicrophoneDefault());
        EXPECT_TRUE(speakerFlows());

        EXPECT_TRUE(control_->restoreMicrophoneDefault());
        EXPECT_TRUE(control_->restoreSpeakerDefault());
        EXPECT_EQ(defaultSink(), "real_out");
        EXPECT_EQ(defaultSource(), "real_in");

        control_->stopAndUninstall();
        EXPECT_EQ(virtualModules(), 0) << run("pactl list short modules");
        EXPECT_EQ(control_->checkReady(), kErrGeneral);
        stream_->release(stream_);
        stream_ = nullptr;
    }
    EXPECT_EQ(host_.errors, 0);
    release();
    lib.unload();
    EXPECT_EQ(virtualModules(), 0);
}

// Every client the server takes while it lives, counted from its own events
// by a subscriber ("pactl subscribe"): a connection that comes and goes at
// once shows there as well.
class NewClients {
public:
    explicit NewClients(const std::filesystem::path &log) : log_(log) {
        const char *server = std::getenv("PULSE_SERVER");
        pid_ = quillon::test::spawnServerProcess({"pactl", "subscribe"},
                                                 {std::string("PULSE_SERVER=") + (server ? server : "")}, log_);
    }
    ~NewClients() { quillon::test::endServerProcess(pid_); }
    NewClients(const NewClients &) = delete;
    NewClients &operator=(const NewClients &) = delete;
    // Subscribed: a client of the test's own was seen.
    bool listening() {
        return pid_ > 0 && eventually(
                               [this] {
                                   run("pactl info > /dev/null");
                                   return count() > 0;
                               },
                               10000ms);
    }
    int count() const {
        std::ifstream in(log_);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            n += line.find("'new' on client") != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

// A host that polls whether the virtual device is the default (a tray icon, a
// settings page) costs the server no connection and no client per call: the
// library reads the defaults on a client of its own at most four times a
// second (while changes keep coming), whatever the number of calls. The
// answers follow what the server's new clients get when another program
// changes the default.
TEST_P(SoundServerHost, IsDefaultCallsCostTheServerNoClientAndFollowItsChanges) {
    LoadedLibrary lib;
    startAsDefault(lib);
    ASSERT_TRUE(control_->isVirtualSpeakerDefault());
    NewClients clients(dir_ / "subscribe.log");
    ASSERT_TRUE(clients.listening());
    const int before = clients.count();
    const auto begin = std::chrono::steady_clock::now();
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        wrong += control_->isVirtualSpeakerDefault() ? 0 : 1;
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(wrong, 0);
    // Only a hang shows in the time: each call reads the endpoint's whole
    // record, which this build's sanitizers make slow on a busy machine.
    EXPECT_LT(took, 60s);
    std::printf("2,000 is-default calls: %.3f s\n", std::chrono::duration<double>(took).count());
    run("pactl info > /dev/null"); // the subscriber has seen all before this one
    EXPECT_TRUE(eventually([&] { return clients.count() >= before + 1; }));
    // The library's reads that the time counted allows (the calls and the
    // test's own client after them), and one begun before it whose client
    // the subscriber saw only then; the reads that follow the start's
    // switches fall in that time too.
    const double counted = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LE(clients.count() - before - 1, static_cast<int>(counted * 4) + 2)
        << "new clients of the server in " << counted << " s with 2,000 calls, the test's own one aside";

    // A read of the defaults that a busy machine makes fail is tried again
    // until one succeeds: the answer follows, if later.
    ASSERT_TRUE(pulse_.setDefaults("real_out", ""));
    EXPECT_TRUE(eventually([this] { return !control_->isVirtualSpeakerDefault(); }, 30s))
        << "another program chose the user's speaker";
    EXPECT_TRUE(control_->isVirtualMicrophoneDefault());
    ASSERT_TRUE(pulse_.setDefaults("halcyd_speaker", "real_in"));
    EXPECT_TRUE(eventually([this] { return control_->isVirtualSpeakerDefault(); }, 30s));
    EXPECT_TRUE(eventually([this] { return !control_->isVirtualMicrophoneDefault(); }, 30s));
    control_->stopAndUninstall();
    EXPECT_EQ(host_.errors, 0);
    release();
}

// A server that stops answering (stopped, not gone): an is-default call
// answers at once with the last answer the server gave, also while a switch
// on another thread waits for the server, and the switch gives up within its
// bound. Once the server answers again, a switch succeeds.
TEST_P(SoundServerHost, SilentServerLeavesIsDefaultTheLastAnswerAndBoundsASwitch) {
    LoadedLibrary lib;
    startAsDefault(lib);
    ASSERT_TRUE(speakerFlows());
    // What the start and the switches made the server report has been read.
    ASSERT_TRUE(holdsFor([this] { return control_->isVirtualSpeakerDefault(); }, 500ms));
    const pid_t server = pulse_.pid();
    ASSERT_GT(server, 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server};
    auto timed = [](auto call, auto &took) {
        const auto begin = std::chrono::steady_clock::now();
        bool result = call();
        took = std::max<std::chrono::steady_clock::duration>(took, std::chrono::steady_clock::now() - begin);
        return result;
    };
    // A call that waited for the stopped server would take its read bound or
    // the switch's, every time; one call slowed by a loaded machine's scheduler
    // is not that, so one slow call among them is let go.
    std::vector<std::chrono::steady_clock::duration> calls;
    auto counted = [&](auto call) {
        std::chrono::steady_clock::duration took{};
        const bool result = timed(call, took);
        calls.push_back(took);
        return result;
    };
    auto slowCalls = [&calls] {
        return std::count_if(calls.begin(), calls.end(), [](auto took) { return took >= 1s; });
    };
    auto isSpeaker = [this] { return control_->isVirtualSpeakerDefault(); };
    auto isMicrophone = [this] { return control_->isVirtualMicrophoneDefault(); };

    ASSERT_EQ(kill(server, SIGSTOP), 0);
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(counted(isSpeaker)) << "the speaker is the default";
        EXPECT_TRUE(counted(isMicrophone));
    }
    EXPECT_LE(slowCalls(), 1) << "is-default calls wait for the stopped server";

    ASSERT_EQ(kill(server, SIGCONT), 0);
    ASSERT_TRUE(pulse_.setDefaults("real_out", ""));
    ASSERT_TRUE(eventually([&] { return !isSpeaker(); }));
    ASSERT_TRUE(holdsFor([&] { return !isSpeaker(); }, 500ms));
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    std::atomic<bool> switching{true}, switched{true};
    std::chrono::steady_clock::duration switchTook{};
    std::thread switcher([&] {
        switched = timed([this] { return control_->setVirtualSpeakerDefault(); }, switchTook);
        switching = false;
    });
    calls.clear();
    while (switching) {
        EXPECT_FALSE(counted(isSpeaker)) << "the user's speaker is the last default the server gave";
        std::this_thread::sleep_for(50ms);
    }
    switcher.join();
    // A call held until the switch gave up would be the only one it saw.
    EXPECT_GE(calls.size(), 3u) << "is-default calls wait for the switch";
    EXPECT_LE(slowCalls(), 1) << "is-default calls wait for the switch";
    for (auto took : calls) {
        longest = std::max(longest, took);
    }
    EXPECT_FALSE(switched) << "the server never answered";
    EXPECT_LT(switchTook, 6s) << "a switch gives up within its bound";
    std::printf("silent server: the longest is-default call %.4f s, the switch %.3f s\n",
                std::chrono::duration<double>(longest).count(), std::chrono::duration<double>(switchTook).count());

    ASSERT_EQ(kill(server, SIGCONT), 0);
    EXPECT_TRUE(eventually([this] { return control_->setVirtualSpeakerDefault(); }, 10000ms));
    EXPECT_EQ(defaultSink(), "halcyd_speaker");
    EXPECT_TRUE(isSpeaker());
    control_->stopAndUninstall();
    release();
}

// A busy machine: a busy loop per core beside the sound server, while the
// object lives (and not longer, should the test crash). The loops run at the
// lowest priority: every core stays busy, and the tests that run beside this
// one lose nothing to them.
class BusyMachine {
public:
    BusyMachine() {
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
            burners_.push_back(quillon::test::spawnServerProcess(
                {"nice", "-n", "19", "sh", "-c", "while :; do :; done"}, {}, "/dev/null"));
        }
    }
    ~BusyMachine() {
        for (pid_t &burner : burners_) {
            quillon::test::endServerProcess(burner);
        }
    }
    BusyMachine(const BusyMachine &) = delete;
    BusyMachine &operator=(const BusyMachine &) = delete;

private:
    std::vector<pid_t> burners_;
};

// What the server delivers on a source, recorded by a program of the user's
// into a file from its start until the object goes: what the server lost
// there it lost for every recorder of that source, the host's too.
class ReferenceRecorder {
public:
    ReferenceRecorder(const std::filesystem::path &file, const std::string &source)
        : file_(file), recorder_({"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                  "--latency-msec=200", "-d", source, file.string()}) {}
    std::uint64_t bytes() const {
        std::error_code ec;
        auto size = std::filesystem::file_size(file_, ec);
        return ec ? 0 : size;
    }
    // What it recorded so far.
    std::vector<std::uint8_t> recorded() const {
        std::ifstream in(file_, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // What it recorded; it records no more.
    std::vector<std::uint8_t> stop() {
        recorder_.stop();
        return recorded();
    }

private:
    std::filesystem::path file_;
    Program recorder_;
};

// Round after round in one loaded library, on a busy machine: every set call
// that returns true has made the virtual device the default that every new
// client gets, the is-default calls say what the server's default is, and a
// program that plays to the default sink is heard by the host. On PipeWire
// the library's own long-lived connection came to see the virtual sink as
// the default while new clients still got the user's speaker.
// HALCYD_DEFAULT_ROUNDS runs a longer soak by hand.
TEST_P(SoundServerHost, EverySetReachesNewClientsAndTheirAudioRoundAfterRoundOnABusyMachine) {
    const char *rounds = std::getenv("HALCYD_DEFAULT_ROUNDS");
    const int roundCount = rounds ? std::atoi(rounds) : 8;
    std::vector<std::int16_t> tone(48000 / 5 * 2, 20000); // a fifth of a second, loud
    auto toneFile = dir_ / "tone.raw";
    std::ofstream(toneFile, std::ios::binary)
        .write(reinterpret_cast<const char *>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    LoadedLibrary lib;
    load(lib);
    BusyMachine busy;
    for (int round = 0; round < roundCount && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startAndRegister(lib);
        if (HasFatalFailure()) {
            break;
        }
        EXPECT_TRUE(control_->setVirtualSpeakerDefault());
        EXPECT_EQ(defaultSink(), "halcyd_speaker") << "what a new client gets";
        EXPECT_TRUE(control_->isVirtualSpeakerDefault());
        EXPECT_TRUE(control_->setVirtualMicrophoneDefault());
        EXPECT_EQ(defaultSource(), "halcyd_microphone");
        EXPECT_TRUE(control_->isVirtualMicrophoneDefault());

        {
            std::lock_guard<std::mutex> lock(host_.mutex);
            host_.speaker.clear();
        }
        // A recorder of the user's on the virtual speaker's monitor tells
        // whether the server played the tone into the sink: once, on a busy
        // machine, the host heard nothing of a player's short stream on
        // PipeWire, and nothing told whether the server had played it. What
        // the server played the host must hear; a tone it did not play is
        // played again, three times at most.
        ReferenceRecorder reference(dir_ / ("reference-" + std::to_string(round) + ".raw"), "halcyd_speaker.monitor");
        ASSERT_TRUE(eventually([&] { return reference.bytes() >= 19200; }, 10000ms)) << "the reference records";
        bool played = false;
        for (int play = 0; play < 3 && !played; ++play) {
            Program player({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=2", toneFile.string()});
            EXPECT_EQ(player.wait(10000ms), 0);
            played = eventually([&] { return peakOf(reference.recorded()) > 15000; }, 3000ms);
        }
        EXPECT_TRUE(played) << "the server played what plays to the default sink into the virtual speaker";
        EXPECT_TRUE(eventually([this] { return speakerPeak() > 15000; }, 10000ms))
            << "what the server played reaches the host; peak " << speakerPeak();

        EXPECT_TRUE(control_->restoreMicrophoneDefault());
        EXPECT_TRUE(control_->restoreSpeakerDefault());
        EXPECT_EQ(defaultSink(), "real_out");
        EXPECT_EQ(defaultSource(), "real_in");
        EXPECT_FALSE(control_->isVirtualSpeakerDefault());
        EXPECT_FALSE(control_->isVirtualMicrophoneDefault());
        control_->stopAndUninstall();
        stream_->release(stream_);
        stream_ = nullptr;
    }
    EXPECT_EQ(host_.errors, 0);
    release();
}

// PipeWire's graph runs in cycles of a power of two frames, the largest not
// above the shortest latency its streams ask for; this test's ask for 10 ms
// (480 frames) or more, so whatever it loses in whole cycles is a multiple
// of 256 frames (512 samples).
constexpr std::uint32_t kShortestCycleSamples = 2 * 256;

TEST_P(SoundServerHost, ToneAndMicrophoneBytesCrossTheServerUnchangedAndInOrder) {
    LoadedLibrary lib;
    startAsDefault(lib);
    ASSERT_TRUE(speakerFlows());

    // A quarter second that no silence or other sound looks like, judged
    // against a recorder of the same monitor: a busy machine makes the server
    // lose cycles of it, for every recorder alike, and those are no fault of
    // the host's.
    const quillon::test::NumberedTone tone(12000);
    auto toneFile = dir_ / "tone.raw";
    std::ofstream(toneFile, std::ios::binary)
        .write(reinterpret_cast<const char *>(tone.samples().data()),
               static_cast<std::streamsize>(tone.samples().size() * 2));
    ReferenceRecorder reference(dir_ / "reference.raw", "halcyd_speaker.monitor");
    ASSERT_TRUE(eventually([&] { return reference.bytes() >= 19200; }, 10000ms)) << "the reference records";
    Program paplay({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=2", toneFile.string()});
    ASSERT_EQ(paplay.wait(5000ms), 0);
    // Half a second more: what the server still held of the tone reaches both.
    const std::uint64_t hostAfter = host_.speakerBytes + 96000, referenceAfter = reference.bytes() + 96000;
    EXPECT_TRUE(
        eventually([&] { return host_.speakerBytes >= hostAfter && reference.bytes() >= referenceAfter; }, 10000ms));
    const auto referenceTone = tone.find(reference.stop());
    quillon::test::ToneInCapture hostTone;
    {
        std::lock_guard<std::mutex> lock(host_.mutex);
        hostTone = tone.find(host_.speaker);
    }
    EXPECT_EQ(quillon::test::faultsBesideReference(hostTone, referenceTone), "")
        << "the host's speaker holds " << hostTone.found << " of the tone's " << tone.frames()
        << " frames, the reference recorder " << referenceTone.found;

    // A quarter second of the host's bytes, judged from the first one on. A
    // busy machine may hold the pump back a moment before it: PipeWire's
    // source plays silence meanwhile, so a second and a quarter is recorded.
    auto recorded = dir_ / "mic.raw";
    const std::size_t judged = 48000 / 2, wanted = 5 * 48000;
    Program parec({"sh", "-c",
                   "parec --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 | head -c " +
                       std::to_string(wanted) + " > '" + recorded.string() + "'"});
    ASSERT_EQ(parec.wait(10000ms), 0);

    std::ifstream in(recorded, std::ios::binary);
    std::vector<std::uint16_t> mic(wanted / 2);
    in.read(reinterpret_cast<char *>(mic.data()), static_cast<std::streamsize>(wanted));
    ASSERT_EQ(static_cast<std::size_t>(in.gcount()), wanted);
    std::size_t first = 0;
    while (first < mic.size() && mic[first] == 0) {
        ++first; // the source's silence before the first bytes arrive
    }
    ASSERT_LE(first, mic.size() - judged) << "the host's bytes arrive within a second";
    mic.resize(first + judged);
    const bool pipewire = serverOfThisTest() == quillon::test::SoundServerKind::PipeWire;
    // PipeWire's pipe source reads on while nobody records: a recorder that
    // joins it may miss up to a tenth of a second of the host's start.
    // PulseAudio's waits for its recorder.
    const int lost = pipewire ? 9600 : 0;
    EXPECT_LE(mic[first], 1 + lost) << "from the host's first bytes on";
    // PipeWire's pipe source plays silence where its FIFO ran dry a moment,
    // and on a busy machine loses whole cycles of its graph (a FIFO that
    // another program fills loses them alike). Around those the host's bytes
    // follow each other: none changed, repeated, moved back or lost apart from
    // whole cycles of the server.
    constexpr std::uint32_t kCounterValues = 0xFFFF; // 1 to 0xFFFF
    std::uint16_t previous = mic[first];
    for (std::size_t i = first + 1; i < mic.size(); ++i) {
        if (pipewire && mic[i] == 0) {
            continue;
        }
        const std::uint32_t skipped =
            (mic[i] + kCounterValues - 1u - (previous == 0xFFFF ? 0u : previous)) % kCounterValues;
        const bool wholeCycles = pipewire && skipped % kShortestCycleSamples == 0 && skipped <= 9600;
        ASSERT_TRUE(skipped == 0 || wholeCycles)
            << "sample " << i << ": " << mic[i] << " after " << previous << ", " << skipped << " skipped";
        previous = mic[i];
    }
    EXPECT_EQ(host_.errors, 0);
    control_->stopAndUninstall();
    release();
}

TEST_P(SoundServerHost, ServerKilledWhilePumpsRunReportsTheErrorAndStopsCleanly) {
    LoadedLibrary lib;
    load(lib);
    startAndRegister(lib);
    ASSERT_TRUE(speakerFlows());
    pulse_.stop();
    ASSERT_TRUE(eventually([this] { return host_.errors > 0; }, 3000ms));
    EXPECT_EQ(host_.lastError, kErrGeneral);
    EXPECT_TRUE(anyLineContains("sound server connection is lost", Error));

    auto begin = std::chrono::steady_clock::now();
    control_->stopAndUninstall();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(anyLineContains("no sound server", Error));

    clearCaptured();
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(control_->start(), kErrGeneral) << "no server: the device list cannot be read";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(anyLineContains("virtual device cannot be queried", Error));
    EXPECT_EQ(control_->checkReady(), kErrGeneral);

    // The server restarted: a new start connects anew at once and installs again.
    ASSERT_TRUE(pulse_.start());
    host_.errors = 0;
    startAndRegister(lib);
    EXPECT_EQ(virtualModules(), 2);
    EXPECT_TRUE(speakerFlows());
    control_->stopAndUninstall();
    EXPECT_EQ(virtualModules(), 0);
    EXPECT_EQ(host_.errors, 0);
    release();
    lib.unload();
}

// Another program unloads half of the virtual device under a streaming host:
// the speaker capture is never moved to another source (here the user's
// microphone), the host is told, and the device reads as not ready.
TEST_P(SoundServerHost, HalfOfTheDeviceUnloadedByAnotherProgramEndsTheStreamWithoutMovingIt) {
    sineAsDefaultSource();
    const auto runtime = dir_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setEnvironment("XDG_RUNTIME_DIR", runtime.c_str());
    for (const char *half : {"sink_name=halcyd_speaker", "source_name=halcyd_microphone"}) {
        SCOPED_TRACE(half);
        host_.errors = 0;
        host_.speakerBytes = 0;
        {
            std::lock_guard<std::mutex> lock(host_.mutex);
            host_.speaker.clear();
        }
        LoadedLibrary lib;
        load(lib);
        startAndRegister(lib);
        ASSERT_TRUE(speakerFlows());
        ASSERT_TRUE(pulse_.unload(moduleWith(half)));
        EXPECT_TRUE(eventually([this] { return host_.errors > 0; }, 3000ms)) << "the host learns that it is gone";
        EXPECT_EQ(host_.lastError, kErrGeneral);
        EXPECT_TRUE(eventually([this] { return control_->checkReady() != 0; }, 2000ms));
        EXPECT_EQ(speakerPeak(), 0) << "nothing but the virtual speaker's silence reached the host";
        EXPECT_NE(control_->checkReady(), 0u);
        control_->stopAndUninstall();
        EXPECT_EQ(virtualModules(), 0);
        EXPECT_TRUE(std::filesystem::is_empty(runtime)) << "the FIFO's folder went too";
        release();
    }
}

// Two hosts of one user: the device has one microphone feed, so the second
// host's start is refused with its reason, and its stop leaves the first
// host's device alone. Once the first has stopped, the second starts.
TEST_P(SoundServerHost, SecondHostOfTheUserIsRefusedAndCannotPullTheDeviceFromTheFirst) {
    sineAsDefaultSource();
    auto runtime = dir_ / "host-runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // The first host streams long enough that the second host's whole refused
    // start and stop lie inside its run on a busy machine too.
    Program first({"env", "XDG_RUNTIME_DIR=" + runtime.string(),
                   (quillon::test::testBinDir() / "halcyd_demo_host").string(), "12000"});
    ASSERT_TRUE(eventually([] { return defaultSink() == "halcyd_speaker"; }, 10000ms)) << "the first host streams";
    LoadedLibrary lib;
    load(lib);
    EXPECT_NE(control_->start(), 0u);
    EXPECT_TRUE(anyLineContains("another host of this user", Error));
    EXPECT_NE(control_->checkReady(), 0u);
    control_->stopAndUninstall();
    EXPECT_EQ(virtualModules(), 2) << "the first host's device stays";
    EXPECT_EQ(defaultSink(), "halcyd_speaker");
    EXPECT_EQ(first.wait(30000ms), 0) << "the first host streamed to its end without an error";
    EXPECT_EQ(virtualModules(), 0);

    startAndRegister(lib);
    EXPECT_TRUE(speakerFlows());
    EXPECT_EQ(speakerPeak(), 0);
    control_->stopAndUninstall();
    EXPECT_EQ(host_.errors, 0);
    release();
}

// A host that was killed holds the device no longer, even when nothing put
// the server back after it (its guardian was killed first): the next host of
// the user takes the device over, streams, and removes it.
TEST_P(SoundServerHost, DeviceOfAKilledHostIsTakenOverByTheNextHost) {
    Program first({(quillon::test::testBinDir() / "halcyd_demo_host").string(), "60000"});
    ASSERT_TRUE(eventually([] { return defaultSink() == "halcyd_speaker"; }, 10000ms));
    auto guardians = childrenRunning("halcyd_guardian", first.pid());
    ASSERT_EQ(guardians.size(), 1u);
    ASSERT_EQ(kill(guardians[0], SIGKILL), 0);
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    first.wait(5000ms);
    ASSERT_EQ(virtualModules(), 2) << "left on the server";
    LoadedLibrary lib;
    load(lib);
    startAndRegister(lib);
    EXPECT_TRUE(speakerFlows());
    control_->stopAndUninstall();
    EXPECT_EQ(virtualModules(), 0);
    EXPECT_EQ(host_.errors, 0);
    release();
}

// The server goes away under a streaming host and comes back empty: the host
// is told, checkReady is not 0 until the device is there again, and a restore
// that cannot happen says so.
TEST_P(SoundServerHost, ServerAwayReadsAsNotReadyAndRestoresThatCannotHappenFail) {
    LoadedLibrary lib;
    startAsDefault(lib);
    ASSERT_TRUE(speakerFlows());
    pulse_.stop();
    auto lost = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([this] { return control_->checkReady() != 0; }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 2s);
    EXPECT_TRUE(eventually([this] { return host_.errors > 0; }, 2000ms));
    EXPECT_FALSE(control_->restoreSpeakerDefault()) << "no server: nothing was restored";
    EXPECT_FALSE(control_->restoreMicrophoneDefault());
    EXPECT_TRUE(holdsFor([this] { return control_->checkReady() != 0; }, 600ms));

    ASSERT_TRUE(pulse_.start());
    ASSERT_GE(pulse_.loadSink("real_out", "RealSpeakers"), 0);
    ASSERT_GE(pulse_.loadSource("real_in", "RealMicrophone"), 0);
    EXPECT_TRUE(holdsFor([this] { return control_->checkReady() != 0; }, 600ms)) << "the server has no device";
    control_->stopAndUninstall();
    host_.errors = 0;
    startAndRegister(lib);
    EXPECT_TRUE(speakerFlows());
    control_->stopAndUninstall();
    EXPECT_EQ(host_.errors, 0);
    release();
}

// A stop without the restore calls: what the device took over goes back to
// what the user had, unless the user has chosen another default meanwhile.
// The server itself would fall back to other devices (the oldest ones).
TEST_P(SoundServerHost, StopWithoutRestoreGivesTheUserTheirDefaultsBack) {
    ASSERT_GE(pulse_.loadSink("a_out", "AnotherSpeaker"), 0);
    ASSERT_GE(pulse_.loadSource("a_in", "AnotherMicrophone"), 0);
    ASSERT_TRUE(pulse_.unload(userModules_[0]));
    ASSERT_TRUE(pulse_.unload(userModules_[1]));
    ASSERT_GE(pulse_.loadSink("real_out", "RealSpeakers"), 0);
    ASSERT_GE(pulse_.loadSource("real_in", "RealMicrophone"), 0);
    struct Case {
        const char *name;
        const char *userSinkMeanwhile; // null: the user changed nothing
        const char *sink;
        const char *source;
    };
    for (const Case &c : {Case{"nothing restored", nullptr, "real_out", "real_in"},
                          Case{"the user chose another speaker", "a_out", "a_out", "real_in"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pulse_.setDefaults("real_out", "real_in"));
        LoadedLibrary lib;
        startAsDefault(lib);
        if (c.userSinkMeanwhile) {
            ASSERT_TRUE(pulse_.setDefaults(c.userSinkMeanwhile, ""));
        }
        control_->stopAndUninstall();
        EXPECT_EQ(virtualModules(), 0);
        EXPECT_EQ(defaultSink(), c.sink);
        EXPECT_EQ(defaultSource(), c.source);
        release();
    }
}

// A host's start right after its sound server answers again is served at
// once; the pause after a server that took the connection but never answered
// spaces only the library's own retries. The server is silent (stopped)
// while the first start connects. The connect time-out is the library's own:
// a resumed server on a busy machine took longer than a shorter one of the
// test's to answer the second start.
TEST_P(SoundServerHost, StartRightAfterASilentServerAnswersAgainSucceeds) {
    const std::vector<int> servers{pulse_.pid()};
    ASSERT_GT(servers[0], 0);
    soundserver::ServerTiming timing;
    timing.connectTimeoutMs = 2000;
    timing.silentPause = std::chrono::hours(1); // longer than the test: only a retry would wait for it
    SdkLogger::instance().exchangeSink(&captureSink);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        soundserver::SoundServer server(timing); // not yet connected, as at a host's load
        sim::useAudioHardware(&server);
        ASSERT_EQ(kill(servers[0], SIGSTOP), 0);
        EXPECT_EQ(boundary::start(), kErrGeneral) << "a silent server: the device list cannot be read";
        EXPECT_TRUE(anyLineContains("no answer within 2000 ms", Error))
            << "the connect's time-out, not the context's \"OK\"";
        ASSERT_EQ(kill(servers[0], SIGCONT), 0);
        sim::HardwareSnapshot snapshot;
        EXPECT_FALSE(server.snapshot(snapshot)) << "the library's own retries keep their pause";
        // A resumed server on a busy machine may take longer than the short
        // connect time-out to answer: the start is judged once a new client
        // gets an answer, which the pause must not delay.
        ASSERT_TRUE(eventually([] { return !defaultSink().empty(); }, 10000ms)) << "the server answers again";
        EXPECT_EQ(boundary::start(), 0u) << "the host's start reaches the server at once";
        // As a host does, until it is 0: on a busy machine one scan of the
        // endpoints may run out of its time budget.
        EXPECT_TRUE(eventually([] { return boundary::checkReady() == 0u; }, 10000ms));
        EXPECT_EQ(virtualModules(), 2);
        boundary::stopAndUninstall();
        EXPECT_EQ(virtualModules(), 0);
        sim::useAudioHardware(nullptr);
    }
    // The process's one manager stays for the tests after this one, as it found it.
    VirtualAudioManager::instance().clearEndpoints();
    SdkLogger::instance().exchangeSink(nullptr);
}

// A host of another maker, built against the public header and library alone,
// with no driver package beside it: the sound server needs none, and nothing
// of the simulated system is written, neither in the user's folders nor in
// the temporary one.
TEST_P(SoundServerHost, HostWithoutDriverPackageStartsAndWritesNothingOfTheSimulatedSystem) {
    namespace fs = std::filesystem;
    const fs::path host = dir_ / "elsewhere" / "sdk_host", state = dir_ / "host-state", tmp = dir_ / "host-tmp",
                   runtime = dir_ / "host-runtime";
    fs::create_directories(host.parent_path());
    fs::copy_file(quillon::test::testBinDir() / "halcyd_sdk_host", host);
    for (const auto &folder : {tmp, runtime}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
    }
    std::string out = run("env -u HALCYD_SIM_CONFIG HALCYD_SYSTEM=sound-server XDG_STATE_HOME='" + state.string() +
                          "' TMPDIR='" + tmp.string() + "' XDG_RUNTIME_DIR='" + runtime.string() + "' '" +
                          host.string() + "' start 2>&1; echo \"exit $?\"");
    EXPECT_NE(out.find("start 0x00000000 ready 0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    EXPECT_EQ(virtualModules(), 0) << "stopped: the device went again";
    EXPECT_TRUE(fs::is_empty(tmp)) << "nothing in the temporary folder";
    EXPECT_TRUE(fs::is_empty(runtime)) << "the microphone's FIFO folder went with the device";
    EXPECT_FALSE(fs::exists(state / "halcydsdk" / "simulated")) << "no simulated system's files";
    std::vector<std::string> written;
    for (const auto &entry : fs::recursive_directory_iterator(state)) {
        written.push_back(fs::relative(entry.path(), state).string());
    }
    std::sort(written.begin(), written.end());
    ASSERT_EQ(written.size(), 3u) << ::testing::PrintToString(written);
    EXPECT_EQ(written[0], "halcydsdk");
    EXPECT_EQ(written[1], "halcydsdk/log");
    EXPECT_EQ(written[2].rfind("halcydsdk/log/Halcydsdk_", 0), 0u) << "only the log";
    auto permissions = [&](const std::string &relative) {
        struct stat st {};
        return ::stat((state / relative).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    };
    EXPECT_EQ(permissions(written[1]), 0700u) << "the log is the user's alone";
    EXPECT_EQ(permissions(written[2]), 0600u);
}

// The microphone's FIFO folder: in the user's runtime folder only when that
// is this user's alone, else below the library's private state folder, never
// in /tmp. Running as root, a folder is given to "nobody" for a foreign owner.
TEST_P(SoundServerHost, MicrophoneFifoFolderIsPrivateWhateverTheRuntimeFolderIs) {
    namespace fs = std::filesystem;
    auto halcydInTmp = [] {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator("/tmp")) {
            if (entry.path().filename().string().rfind("halcyd-", 0) == 0) {
                names.insert(entry.path().string());
            }
        }
        return names;
    };
    auto fifoOnServer = [] {
        std::string list = run("pactl list short modules");
        auto at = list.find(" file=");
        return at == std::string::npos ? std::string()
                                       : list.substr(at + 6, list.find_first_of(" \t\n", at + 6) - at - 6);
    };
    const fs::path target = dir_ / "target", state = dir_ / "state" / "halcydsdk" / "run";
    struct Case {
        const char *name;
        std::function<std::string()> arrange; // XDG_RUNTIME_DIR's value, "" for unset
        bool used;
    };
    auto folder = [&](fs::perms mode) {
        fs::create_directories(target);
        fs::permissions(target, mode);
        return target.string();
    };
    std::vector<Case> cases{
        {"unset", [] { return std::string(); }, false},
        {"the user's own", [&] { return folder(fs::perms::owner_all); }, true},
        {"open to everyone's writes", [&] { return folder(fs::perms::all); }, false},
        {"shared as /tmp is", [&] { return folder(fs::perms::all | fs::perms::sticky_bit); }, false},
        {"readable by others",
         [&] { return folder(fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec); }, false},
        {"a link to a private folder",
         [&] {
             folder(fs::perms::owner_all);
             fs::create_directory_symlink(target, dir_ / "link");
             return (dir_ / "link").string();
         },
         false},
        {"missing", [&] { return (dir_ / "missing").string(); }, false},
        {"relative", [] { return std::string("run/user"); }, false},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's",
                         [&] {
                             folder(fs::perms::owner_all);
                             EXPECT_EQ(::chown(target.c_str(), 65534, 65534), 0);
                             return target.string();
                         },
                         false});
    }
    const auto tmpBefore = halcydInTmp();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        fs::remove(dir_ / "link");
        const std::string runtime = c.arrange();
        if (runtime.empty()) {
            setEnvironment("XDG_RUNTIME_DIR", nullptr);
        } else {
            setEnvironment("XDG_RUNTIME_DIR", runtime.c_str());
        }
        clearCaptured();
        LoadedLibrary lib;
        load(lib);
        ASSERT_EQ(control_->start(), 0u);
        const fs::path fifo = fifoOnServer();
        const fs::path expected = c.used ? target : state;
        EXPECT_EQ(fifo.parent_path().parent_path(), expected) << fifo;
        EXPECT_EQ(fifo.parent_path().filename().string().rfind("halcyd-", 0), 0u) << fifo;
        struct stat st {};
        EXPECT_EQ(::lstat(fifo.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        if (!c.used && !runtime.empty()) {
            EXPECT_TRUE(anyLineContains("XDG_RUNTIME_DIR passed over", Warning));
            EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target)) << "nothing in the refused folder";
        }
        control_->stopAndUninstall();
        release();
        EXPECT_FALSE(fs::exists(fifo.parent_path())) << "the FIFO's folder went with the device";
        EXPECT_EQ(halcydInTmp(), tmpBefore) << "nothing in /tmp";
    }
    setEnvironment("XDG_RUNTIME_DIR", nullptr);
    fs::remove_all(target);

    // With no private folder at all the device is refused and says why. The
    // host's environment says so before the library comes, as a session's
    // does: it changes only while no thread of the library runs.
    const fs::path badState = dir_ / "bad-state";
    fs::create_directories(badState);
    fs::create_directory_symlink(target, badState / "halcydsdk");
    setEnvironment("XDG_STATE_HOME", badState.c_str());
    {
        LoadedLibrary lib;
        load(lib);
        clearCaptured();
        EXPECT_EQ(control_->start(), kErrInstallFailed);
        EXPECT_TRUE(anyLineContains("no private folder for the microphone FIFO", Error));
        EXPECT_EQ(virtualModules(), 0);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(halcydInTmp(), tmpBefore) << "nothing in /tmp";
        release();
    }
    setEnvironment("XDG_STATE_HOME", (dir_ / "state").c_str());
}

// PipeWire's PulseAudio protocol has no switch that refuses module loads: a
// refusing server is PulseAudio's alone.
TEST_F(SoundServerHost, ModuleLoadRefusedFailsTheInstallWithALogLine) {
    pulse_.stop();
    // The same socket, served by a server that loads no module after its start.
    std::string server = "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no "
                         "--disallow-module-loading=1 -L 'module-native-protocol-unix auth-anonymous=1 socket=" +
                         pulse_.socket().string() + "' -L 'module-null-sink sink_name=real_out' >/dev/null 2>&1";
    std::string runtime = (dir_ / "refusing-runtime").string();
    std::filesystem::create_directories(runtime);
    Program refusing({"env", "XDG_RUNTIME_DIR=" + runtime, "sh", "-c", server});
    ASSERT_TRUE(eventually([] { return run("pactl info 2>/dev/null").find("Server Name") != std::string::npos; }));
    LoadedLibrary lib;
    load(lib);
    EXPECT_EQ(control_->start(), kErrInstallFailed);
    EXPECT_TRUE(anyLineContains("module-null-sink refused", Error));
    EXPECT_EQ(virtualModules(), 0);
    EXPECT_EQ(control_->checkReady(), kErrGeneral);
    release();
}

TEST_P(SoundServerHost, IdleStateAndStreamEventsFollowOtherPrograms) {
    LoadedLibrary lib;
    load(lib);
    EXPECT_TRUE(lib.isVirtualAudioIdle()) << "not installed: idle";
    startAndRegister(lib);
    // The session query runs in the caller's apartment, as a host's would.
    ASSERT_EQ(sim::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_TRUE(lib.isVirtualAudioIdle());
    {
        Program player({"pacat", "--playback", "--raw", "-d", "halcyd_speaker", "/dev/zero"});
        ASSERT_TRUE(eventually([&] { return !lib.isVirtualAudioIdle(); }));
        EXPECT_TRUE(eventually([this] { return host_.opened[0] > 0; }));
        std::vector<std::uint32_t> ids(8);
        std::uint32_t count = 8;
        ASSERT_TRUE(control_->getSessionProcessIds(0, ids.data(), &count));
        EXPECT_EQ(count, 0u) << "sessions on the virtual speaker are not the real devices'";
    }
    EXPECT_TRUE(eventually([&] { return lib.isVirtualAudioIdle(); }));
    EXPECT_TRUE(eventually([this] { return host_.closed[0] > 0; }));
    {
        Program recorder({"parec", "--raw", "-d", "halcyd_microphone", "/dev/null"});
        ASSERT_TRUE(eventually([&] { return !lib.isVirtualAudioIdle(); }));
        EXPECT_TRUE(eventually([this] { return host_.opened[1] > 0; }));
    }
    EXPECT_TRUE(eventually([&] { return lib.isVirtualAudioIdle(); }));
    EXPECT_TRUE(eventually([this] { return host_.closed[1] > 0; }));
    {
        // A program on the user's real speaker is a session of the real devices.
        Program player({"pacat", "--playback", "--raw", "-d", "real_out", "/dev/zero"});
        std::vector<std::uint32_t> ids(8);
        std::uint32_t count = 0;
        EXPECT_TRUE(eventually([&] {
            count = 8;
            return control_->getSessionProcessIds(0, ids.data(), &count) && count == 1 &&
                   ids[0] == static_cast<std::uint32_t>(player.pid());
        })) << count
            << " " << ids[0] << " " << player.pid();
        EXPECT_TRUE(lib.isVirtualAudioIdle());
    }
    sim::CoUninitialize();
    control_->stopAndUninstall();
    release();
}

TEST_P(SoundServerHost, FullMicrophoneFifoIsLoggedAndTheStreamGoesOnAfterwards) {
    LoadedLibrary lib;
    load(lib);
    startAndRegister(lib);
    Program recorder({"parec", "--raw", "-d", "halcyd_microphone", "/dev/null"});
    ASSERT_TRUE(eventually([this] { return host_.microphoneBytes > 0; }));
    // A source that reads nothing from its FIFO while the recorder stays: a
    // suspended one on PulseAudio; on PipeWire, whose pipe source does not
    // suspend, one whose server process is stopped.
    const bool pipewire = serverOfThisTest() == quillon::test::SoundServerKind::PipeWire;
    if (pipewire) {
        ASSERT_EQ(kill(pulse_.pid(), SIGSTOP), 0);
    } else {
        run("pactl suspend-source halcyd_microphone 1");
    }
    EXPECT_TRUE(eventually([] { return anyLineContains("microphone FIFO is full", Warning); }));
    if (pipewire) {
        ASSERT_EQ(kill(pulse_.pid(), SIGCONT), 0);
    } else {
        run("pactl suspend-source halcyd_microphone 0");
    }
    std::uint64_t before = host_.microphoneBytes;
    EXPECT_TRUE(eventually([&] { return host_.microphoneBytes > before + 19200; })) << "the stream goes on";
    EXPECT_EQ(host_.errors, 0);
    recorder.stop();
    control_->stopAndUninstall();
    release();
}

// A host that ends without a stop, at different moments of its stream: each
// time the server is put back as the user had it, by what outlives the host.
TEST_P(SoundServerHost, HostKilledWhileStreamingLeavesTheServerAsTheUserHadIt) {
    auto runtime = dir_ / "host-runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all); // as a session has it
    struct Moment {
        const char *name;
        bool bothSwitched;
        std::chrono::milliseconds streamed;
    };
    for (const Moment &moment :
         {Moment{"as the speaker becomes the default", false, 0ms}, Moment{"with both defaults switched", true, 0ms},
          Moment{"while both pumps stream", true, 500ms}}) {
        SCOPED_TRACE(moment.name);
        Program host({"env", "XDG_RUNTIME_DIR=" + runtime.string(),
                      (quillon::test::testBinDir() / "halcyd_demo_host").string(), "60000"});
        ASSERT_TRUE(eventually(
            [&] {
                return defaultSink() == "halcyd_speaker" &&
                       (!moment.bothSwitched || defaultSource() == "halcyd_microphone");
            },
            10000ms));
        std::unique_ptr<Program> recorder;
        if (moment.streamed > 0ms) {
            recorder = std::make_unique<Program>(std::vector<std::string>{"parec", "--raw", "/dev/null"});
            std::this_thread::sleep_for(moment.streamed);
        }
        ASSERT_EQ(kill(host.pid(), SIGKILL), 0);
        host.wait(5000ms);
        EXPECT_TRUE(eventually([] {
            return defaultSink() == "real_out" && defaultSource() == "real_in" && virtualModules() == 0;
        })) << defaultSink()
            << " " << defaultSource() << "\n"
            << run("pactl list short modules");
        EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(runtime); }))
            << "the microphone's FIFO folder goes too";
    }
}

TEST_P(SoundServerHost, LibraryUnloadedWithoutAStopLeavesTheServerAsTheUserHadIt) {
    LoadedLibrary lib;
    startAsDefault(lib);
    release();
    lib.unload();
    EXPECT_EQ(defaultSink(), "real_out");
    EXPECT_EQ(defaultSource(), "real_in");
    EXPECT_EQ(virtualModules(), 0) << run("pactl list short modules");
    EXPECT_TRUE(eventually([] { return childrenRunning("halcyd_guardian").empty(); }, 30000ms));
}

// The guardian comes with the device and goes with it, and holds nothing of
// the host's but its own end of their socket and the standard outputs.
// A host that ignores SIGCHLD, so its ended children are never waited for:
// the guardian is still known to run, and stays until the device goes.
TEST_P(SoundServerHost, GuardianOfAHostThatIgnoresItsChildrenStaysWhileTheHostRuns) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    LoadedLibrary lib;
    load(lib);
    startAndRegister(lib);
    EXPECT_TRUE(control_->setVirtualSpeakerDefault());
    EXPECT_TRUE(control_->setVirtualMicrophoneDefault());
    std::this_thread::sleep_for(300ms); // what a guardian let go of would undo meanwhile
    EXPECT_EQ(virtualModules(), 2);
    EXPECT_EQ(defaultSink(), "halcyd_speaker");
    EXPECT_FALSE(anyLineContains("ended by itself"));
    EXPECT_TRUE(control_->restoreMicrophoneDefault());
    EXPECT_TRUE(control_->restoreSpeakerDefault());
    control_->stopAndUninstall();
    EXPECT_EQ(virtualModules(), 0);
    release();
    sigaction(SIGCHLD, &previous, nullptr);
}

TEST_P(SoundServerHost, GuardianLivesWithTheDeviceAndHoldsNothingElseOfTheHost) {
    // A descriptor the host left inheritable, as a careless host does.
    int stray = ::open((dir_ / "stray").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(stray, 0);
    LoadedLibrary lib;
    load(lib);
    EXPECT_TRUE(childrenRunning("halcyd_guardian").empty()) << "no device, no guardian";
    int previous = -1;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        startAndRegister(lib);
        if (previous > 0) {
            EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(previous))) << "reaped by the next start";
        }
        auto guardians = childrenRunning("halcyd_guardian");
        ASSERT_EQ(guardians.size(), 1u);
        auto own = descriptors(getpid());
        for (const auto &[fd, target] : descriptors(guardians[0])) {
            if (fd > 2) {
                for (const auto &[hostFd, hostTarget] : own) {
                    EXPECT_TRUE(hostFd <= 2 || hostTarget != target) << fd << " -> " << target;
                }
            }
            EXPECT_NE(target, (dir_ / "stray").string());
        }
        control_->stopAndUninstall();
        // Stood down with the device: a stop reaps it when it ends within a
        // moment, as it does unless the machine is very busy; a later call
        // reaps it otherwise.
        EXPECT_TRUE(eventually([] { return childrenRunning("halcyd_guardian").empty(); }, 30000ms))
            << "stood down with the device";
        EXPECT_EQ(virtualModules(), 0);
        previous = guardians[0];
    }
    release();
    ::close(stray);
}

TEST_F(SoundServerHost, ChoiceIsLoggedOnceAtLoad) {
    auto use = [](LoadedLibrary &lib) {
        VirtualAudioControl *control = lib.control();
        ASSERT_NE(control, nullptr);
        control->checkReady();
        lib.isVirtualAudioIdle();
        control->release(control);
    };
    {
        LoadedLibrary lib;
        use(lib);
    }
    setEnvironment("HALCYD_SYSTEM", nullptr);
    {
        LoadedLibrary lib;
        use(lib);
    }
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(logDir())) {
        std::ifstream in(entry.path());
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    auto count = [&text](const std::string &part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
            ++n;
        }
        return n;
    };
    // Each load names its system exactly once, however many calls follow it.
    EXPECT_EQ(count("system: the desktop's sound server (from HALCYD_SYSTEM)"), 1) << text;
    EXPECT_EQ(count("system: the simulated one"), 1) << text;
    EXPECT_EQ(count("] system: "), 3) << "the sound server's choice and its one note, the simulated one's\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerHost,
                         ::testing::Values(quillon::test::SoundServerKind::PulseAudio,
                                           quillon::test::SoundServerKind::PipeWire),
                         [](const auto &info) { return soundServerName(info.param); });

} // namespace
} // namespace halcyd::test
