// A host's end and its stop on the desktop's sound server, whatever happens
// around them: a host that forked a child without exec and was killed, a
// child of a running host that ends, and a stop while the server is away or
// after the output the device took over was unplugged. Each host is a
// program of its own (the stepping host), so that its guardian is a real
// one and its end a real process end; a private PulseAudio server per test.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_program.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "support/private_pulse_server.h"

// Its own namespace: the folder's tests are compiled together.
namespace halcyd::test::server_ending {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Holds for all of `span` (polled), never sleeping through it blind.
template <class Condition> bool holdsFor(Condition condition, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!condition()) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Ended: gone, or a zombie that nobody reaps (a child whose host was killed).
bool ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(") ");
    return close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

std::string quoted(const std::string &text) {
    return "'" + text + "'";
}

// The stepping host with its steps; what it, its library and its guardian
// write lands in one file.
class SteppingHost {
public:
    // A host that forks is not leak-checked: its child would check without the
    // host's threads, whose stacks hold what the host allocated.
    SteppingHost(const fs::path &output, const std::vector<std::string> &steps)
        : output_(output), program_(command(output, steps)) {}
    ~SteppingHost() {
        if (child_ > 0 && !ended(child_)) {
            ::kill(child_, SIGKILL);
        }
    }
    SteppingHost(const SteppingHost &) = delete;
    SteppingHost &operator=(const SteppingHost &) = delete;

    int pid() const { return program_.pid(); }
    int wait(std::chrono::milliseconds limit) { return program_.wait(limit); }
    std::string output() const {
        std::ifstream in(output_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    bool says(const std::string &part, std::chrono::milliseconds limit = 10000ms) const {
        return eventually([&] { return output().find(part) != std::string::npos; }, limit);
    }
    // The child of its fork step, once it said so.
    int child() {
        const std::string text = output();
        const auto at = text.find("child ");
        child_ = at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
        return child_;
    }
    // What it said after the first line that holds `part`.
    std::string after(const std::string &part) const {
        const std::string text = output();
        const auto at = text.find(part);
        return at == std::string::npos ? std::string() : text.substr(at + part.size());
    }

private:
    static std::vector<std::string> command(const fs::path &output, const std::vector<std::string> &steps) {
        bool forks = false;
        for (const auto &step : steps) {
            forks = forks || step.rfind("fork-", 0) == 0;
        }
        std::string line = forks ? "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" exec " : "exec ";
        line += quoted((quillon::test::testBinDir() / "halcyd_stepping_host").string());
        for (const auto &step : steps) {
            line += " " + quoted(step);
        }
        return {"sh", "-c", line + " > " + quoted(output.string()) + " 2>&1"};
    }

    fs::path output_;
    Program program_;
    int child_ = -1;
};

class ServerEnding : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_TRUE(pulse_.start()) << pulse_.log();
        userDevices();
        // No driver package beside the hosts: no kernel driver is involved here.
        config_["clock"] = "real";
        applyConfig();
        setenv("HALCYD_SYSTEM", "sound-server", 1);
        // The user's runtime folder, as a session has it; the hosts inherit it.
        runtime_ = dir_ / "runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        clearCaptured();
    }
    void TearDown() override {
        unsetenv("HALCYD_SYSTEM");
        SimTest::TearDown();
    }

    // The user's own output and input, their defaults.
    void userDevices() {
        ASSERT_GE(pulse_.loadSink("real_out", "RealSpeakers"), 0);
        ASSERT_GE(pulse_.loadSource("real_in", "RealMicrophone"), 0);
        run("pactl set-default-sink real_out; pactl set-default-source real_in");
    }
    std::unique_ptr<SteppingHost> startHost(const std::vector<std::string> &steps) {
        return std::make_unique<SteppingHost>(dir_ / ("host-" + std::to_string(++hosts_) + ".out"), steps);
    }

    static std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }
    static std::string defaultSink() { return firstLine(run("pactl get-default-sink")); }
    static std::string defaultSource() { return firstLine(run("pactl get-default-source")); }
    static int virtualModules() {
        const std::string list = run("pactl list short modules");
        int n = 0;
        for (const char *name : {"sink_name=halcyd_speaker", "source_name=halcyd_microphone"}) {
            n += list.find(name) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The index of the loaded module whose arguments hold `argument`, -1 when none.
    static int moduleWith(const std::string &argument) {
        const std::string list = run("pactl list short modules");
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = list.find('\n', at);
            const std::string line = list.substr(at, end - at);
            if (line.find(argument) != std::string::npos) {
                return std::stoi(line);
            }
            at = end == std::string::npos ? list.size() : end + 1;
        }
        return -1;
    }
    static bool serverAsTheUserHadIt() {
        return defaultSink() == "real_out" && defaultSource() == "real_in" && virtualModules() == 0;
    }
    static std::string serverState() {
        return defaultSink() + " " + defaultSource() + "\n" + run("pactl list short modules");
    }
    // The microphone FIFO folders in the user's runtime folder.
    std::vector<std::string> fifoFolders() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(runtime_)) {
            if (entry.path().filename().string().rfind("halcyd-", 0) == 0) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
    static std::string capturedText() {
        std::string text;
        for (const auto &line : capturedLines()) {
            text += std::to_string(line.level) + " " + line.text + "\n";
        }
        return text;
    }

    quillon::test::PrivatePulseServer pulse_;
    fs::path runtime_;
    int hosts_ = 0;
};

// A host that forked a child without exec (a worker, a crash handler) is
// killed: the device was the host's, not the child's. The server is put back
// while the child lives, the next host takes the device, and the child's own
// end afterwards changes nothing.
TEST_F(ServerEnding, KilledHostsDeviceIsPutBackWhileAChildItForkedLives) {
    auto host = startHost({"start", "speaker", "flows", "fork-sleep", "hold"});
    ASSERT_TRUE(host->says("child ")) << host->output();
    const int child = host->child();
    ASSERT_GT(child, 0);
    ASSERT_EQ(defaultSink(), "halcyd_speaker");

    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually(&serverAsTheUserHadIt, 2000ms)) << serverState() << host->output();
    EXPECT_FALSE(ended(child)) << "the child still lives";
    EXPECT_TRUE(fifoFolders().empty());
    host->wait(5000ms);
    EXPECT_EQ(host->output().find("another host uses the device"), std::string::npos) << host->output();

    LoadedLibrary lib;
    lib.setLogSink(Debug, &captureSink);
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->start(), 0u) << "the next host takes the device\n" << capturedText();
    EXPECT_EQ(control->checkReady(), 0u);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return ended(child); }));
    EXPECT_TRUE(holdsFor([&] { return virtualModules() == 2 && control->checkReady() == 0; }, 500ms))
        << "the child's end changes nothing\n"
        << serverState();
    control->stopAndUninstall();
    EXPECT_TRUE(serverAsTheUserHadIt()) << serverState();
    control->release(control);
}

// A child that a running host forked ends, at once or through exit(), which
// runs the exit handlers of the library it inherited: the device stays the
// host's, in use and guarded, and goes back when the host is killed.
TEST_F(ServerEnding, ChildOfARunningHostEndsWithoutTakingTheDeviceAlong) {
    for (const char *end : {"quick-exit", "exit"}) {
        SCOPED_TRACE(end);
        auto host = startHost({"start", "speaker", "flows", std::string("fork-") + end, "hold"});
        ASSERT_TRUE(host->says("child ended 0")) << host->output();
        EXPECT_TRUE(holdsFor([] { return virtualModules() == 2 && defaultSink() == "halcyd_speaker"; }, 500ms))
            << serverState();
        EXPECT_EQ(childrenRunning("halcyd_guardian", host->pid()).size(), 1u) << "still guarded";
        {
            clearCaptured();
            LoadedLibrary lib;
            lib.setLogSink(Debug, &captureSink);
            VirtualAudioControl *control = lib.control();
            ASSERT_NE(control, nullptr);
            EXPECT_NE(control->start(), 0u) << "a second host is refused";
            EXPECT_TRUE(anyLineContains("another host of this user", Error)) << capturedText();
            control->release(control);
        }
        ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
        EXPECT_TRUE(eventually(&serverAsTheUserHadIt, 2000ms)) << serverState() << host->output();
        EXPECT_TRUE(eventually([&] { return fifoFolders().empty(); }));
        host->wait(5000ms);
    }
}

// A streaming host stops while its sound server is away and ends before the
// server is back: what is the library's own goes with the stop (the FIFO's
// folder, the claim, the guardian's duty). Once the server is there again,
// the next host starts and stops cleanly, and the server is the user's again:
// a device that it kept while it did not answer goes then.
TEST_F(ServerEnding, StopWhileTheServerIsAwayLetsGoOfWhatIsTheLibrarysOwn) {
    struct Away {
        const char *name;
        bool restarted; // else it only stopped answering, and comes back with the old device
    };
    for (const Away &away :
         {Away{"killed, then started anew", true}, Away{"unanswering, then answering again", false}}) {
        SCOPED_TRACE(away.name);
        const fs::path go = dir_ / "go";
        fs::remove(go);
        auto host = startHost({"start", "speaker", "flows", "await", go.string(), "stop"});
        ASSERT_TRUE(host->says("speaker flows")) << host->output();
        const auto guardians = childrenRunning("halcyd_guardian", host->pid());
        ASSERT_EQ(guardians.size(), 1u);
        const auto servers = childrenRunning("pulseaudio");
        ASSERT_EQ(servers.size(), 1u);
        if (away.restarted) {
            pulse_.stop();
        } else {
            ASSERT_EQ(::kill(servers[0], SIGSTOP), 0);
        }
        std::ofstream(go).put('\n');

        EXPECT_EQ(host->wait(30000ms), 0) << host->output();
        EXPECT_TRUE(eventually([&] { return ended(guardians[0]); }));
        const std::string out = host->output();
        EXPECT_NE(out.find("stopped"), std::string::npos) << out;
        EXPECT_EQ(out.find("ended without a stop"), std::string::npos) << out;
        EXPECT_TRUE(fifoFolders().empty()) << "the FIFO's folder went with the stop";

        if (away.restarted) {
            ASSERT_TRUE(pulse_.start()) << pulse_.log();
            userDevices();
        } else {
            ASSERT_EQ(::kill(servers[0], SIGCONT), 0);
            ASSERT_EQ(virtualModules(), 2) << "the server kept the old device";
        }
        clearCaptured();
        LoadedLibrary lib;
        lib.setLogSink(Debug, &captureSink);
        VirtualAudioControl *control = lib.control();
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->start(), 0u) << capturedText();
        EXPECT_EQ(virtualModules(), 2);
        control->stopAndUninstall();
        control->release(control);
        lib.unload();
        EXPECT_FALSE(anyLineContains("device removal failed")) << capturedText();
        EXPECT_TRUE(serverAsTheUserHadIt()) << serverState();
        EXPECT_TRUE(fifoFolders().empty());
    }
}

// The output that the device took over as the default is unplugged while the
// device is up: the stop cannot give it back, which is no failure of the
// removal. The server's own choice stays the default, for the hosts after it
// too; the guardian was stood down, and a second stop has nothing to say.
TEST_F(ServerEnding, StopAfterTheSavedOutputWasUnpluggedRemovesTheDeviceQuietly) {
    ASSERT_GE(pulse_.loadSink("other_out", "OtherSpeakers"), 0);
    const fs::path go = dir_ / "go";
    auto host = startHost({"start", "speaker", "flows", "await", go.string(), "stop", "stop"});
    ASSERT_TRUE(host->says("speaker flows")) << host->output();
    ASSERT_TRUE(pulse_.unload(moduleWith("sink_name=real_out")));
    std::ofstream(go).put('\n');

    EXPECT_EQ(host->wait(15000ms), 0) << host->output();
    const std::string out = host->output();
    EXPECT_EQ(out.find("\nlog 4 "), std::string::npos) << "no error\n" << out;
    EXPECT_EQ(out.find("ended without a stop"), std::string::npos) << out;
    const std::string second = host->after("\nstopped\n");
    EXPECT_NE(second.find("stopped"), std::string::npos) << out;
    EXPECT_EQ(second.find("\nlog 3 "), std::string::npos) << "the second stop is quiet\n" << out;
    EXPECT_TRUE(fifoFolders().empty());
    EXPECT_EQ(virtualModules(), 0);
    EXPECT_EQ(defaultSink(), "other_out") << "the server's own choice";

    LoadedLibrary lib;
    lib.setLogSink(Debug, &captureSink);
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->start(), 0u) << capturedText();
    EXPECT_EQ(defaultSink(), "other_out") << "the next host's start keeps it";
    control->stopAndUninstall();
    control->release(control);
    EXPECT_FALSE(anyLineContains("device removal failed")) << capturedText();
    EXPECT_EQ(defaultSink(), "other_out");
    EXPECT_EQ(virtualModules(), 0);
}

} // namespace
} // namespace halcyd::test::server_ending
