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
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_program.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "support/private_pulse_server.h"
#include "waiting.h"

// Its own namespace: the folder's tests are compiled together.
namespace halcyd::test::server_ending {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
        const int daemon = pidAfter("daemon ");
        if (daemon > 0 && !ended(daemon)) {
            ::kill(daemon, SIGKILL);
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
        child_ = pidAfter("child ");
        return child_;
    }
    // What it said after the first line that holds `part`.
    std::string after(const std::string &part) const {
        const std::string text = output();
        const auto at = text.find(part);
        return at == std::string::npos ? std::string() : text.substr(at + part.size());
    }

private:
    // The process id that the first line beginning with `word` names, -1 when none.
    int pidAfter(const std::string &word) const {
        const std::string text = "\n" + output();
        const auto at = text.find("\n" + word);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 1 + word.size());
    }
    static std::vector<std::string> command(const fs::path &output, const std::vector<std::string> &steps) {
        bool forks = false, workers = false;
        for (const auto &step : steps) {
            forks = forks || step.rfind("fork", 0) == 0 || step == "daemonize";
            workers = workers || step.rfind("forks-", 0) == 0;
        }
        // Nor does the sanitizer's allocator of a test build take its locks
        // around a fork: a child that allocates while the allocator's lock
        // for that size was held by another thread at the fork would wait for
        // ever. For a host that forks worker after worker beside a thread
        // that allocates all the time, the allocator runs without its
        // quarantine, and so takes those locks far less often (freed memory
        // goes back to the thread's own cache).
        std::string line =
            forks
                ? "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0" +
                      std::string(workers ? ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0" : "") + "\" exec "
                : "exec ";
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
    virtual quillon::test::SoundServerKind serverKind() const { return quillon::test::SoundServerKind::PulseAudio; }

    void SetUp() override {
        SimTest::SetUp();
        pulse_ = std::make_unique<quillon::test::PrivatePulseServer>(serverKind());
        const std::string missing = pulse_->missingProgram();
        if (!missing.empty()) {
            GTEST_SKIP() << soundServerName(serverKind()) << " cannot start here: " << missing << " is not installed";
        }
        ASSERT_TRUE(pulse_->start()) << pulse_->log();
        userDevices();
        // No driver package beside the hosts: no kernel driver is involved here.
        config_["clock"] = "real";
        applyConfig();
        setEnvironment("HALCYD_SYSTEM", "sound-server");
        // The user's runtime folder, as a session has it; the hosts inherit it.
        runtime_ = dir_ / "runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        setEnvironment("XDG_RUNTIME_DIR", runtime_.c_str());
        clearCaptured();
    }
    void TearDown() override {
        // The library's threads end before the environment goes back.
        SimTest::TearDown();
        setEnvironment("HALCYD_SYSTEM", nullptr);
        pulse_.reset();
    }

    // The user's own output and input, their defaults.
    void userDevices() {
        ASSERT_GE(pulse_->loadSink("real_out", "RealSpeakers"), 0);
        ASSERT_GE(pulse_->loadSource("real_in", "RealMicrophone"), 0);
        ASSERT_TRUE(pulse_->setDefaults("real_out", "real_in"));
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

    std::unique_ptr<quillon::test::PrivatePulseServer> pulse_;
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
    // Polled as a host does: one scan may overrun its budget on a busy machine.
    EXPECT_TRUE(eventually([control] { return control->checkReady() == 0u; }, 10000ms));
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

// A streaming host stops while its sound server is gone and ends before a new
// server is there: what is the library's own goes with the stop (the FIFO's
// folder, the claim), and the guardian, which finds no server, ends. The
// next host starts and stops cleanly on the new server.
TEST_F(ServerEnding, StopWhileTheServerIsGoneLetsGoOfWhatIsTheLibrarysOwn) {
    const fs::path go = dir_ / "go";
    auto host = startHost({"start", "speaker", "flows", "await", go.string(), "stop"});
    ASSERT_TRUE(host->says("speaker flows")) << host->output();
    const auto guardians = childrenRunning("halcyd_guardian", host->pid());
    ASSERT_EQ(guardians.size(), 1u);
    pulse_->stop();
    std::ofstream(go).put('\n');

    EXPECT_EQ(host->wait(30000ms), 0) << host->output();
    // Its end includes the sanitizers' exit checks: seconds on a loaded machine.
    EXPECT_TRUE(eventually([&] { return ended(guardians[0]); }, 30000ms)) << host->output();
    const std::string out = host->output();
    EXPECT_NE(out.find("stopped"), std::string::npos) << out;
    EXPECT_EQ(out.find("ended without a stop"), std::string::npos) << out;
    EXPECT_TRUE(eventually([&] { return fifoFolders().empty(); })) << "the FIFO's folder went with the stop";

    ASSERT_TRUE(pulse_->start()) << pulse_->log();
    userDevices();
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

// The output that the device took over as the default is unplugged while the
// device is up: the stop cannot give it back, which is no failure of the
// removal. The server's own choice stays the default, for the hosts after it
// too; the guardian was stood down, and a second stop has nothing to say.
TEST_F(ServerEnding, StopAfterTheSavedOutputWasUnpluggedRemovesTheDeviceQuietly) {
    ASSERT_GE(pulse_->loadSink("other_out", "OtherSpeakers"), 0);
    const fs::path go = dir_ / "go";
    auto host = startHost({"start", "speaker", "flows", "await", go.string(), "stop", "stop"});
    ASSERT_TRUE(host->says("speaker flows")) << host->output();
    ASSERT_TRUE(pulse_->unload(moduleWith("sink_name=real_out")));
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

// The same on each sound server a desktop may have.
class ServerEndingOn : public ServerEnding, public ::testing::WithParamInterface<quillon::test::SoundServerKind> {
protected:
    quillon::test::SoundServerKind serverKind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Servers, ServerEndingOn,
                         ::testing::Values(quillon::test::SoundServerKind::PulseAudio,
                                           quillon::test::SoundServerKind::PipeWire),
                         [](const auto &info) { return quillon::test::soundServerName(info.param); });

// A child that a streaming host forked without exec uses the library it
// inherited: it logs, or calls stop and start, then unloads the library and
// ends. It ends normally: its own logger thread ends before its copy of the
// code goes, its stop and start are refused (the device, the pumps and the
// claim are its parent's), and the parent's device streams on untouched.
TEST_P(ServerEndingOn, ChildThatUsesTheLibraryItInheritedLeavesTheParentsDeviceAlone) {
    for (const std::string end : {"unload", "stop-unload"}) {
        SCOPED_TRACE(end);
        const fs::path go = dir_ / ("go-" + end);
        auto host = startHost({"start", "speaker", "flows", "fork-" + end, "flows", "await", go.string(), "stop"});
        ASSERT_TRUE(host->says("child ended ", 30000ms)) << host->output();
        EXPECT_TRUE(host->says("child ended 0")) << host->output();
        EXPECT_TRUE(
            eventually([&] { return host->after("child ended").find("speaker flows") != std::string::npos; }, 15000ms))
            << "the parent streams on\n"
            << host->output();
        EXPECT_EQ(virtualModules(), 2) << serverState();
        EXPECT_EQ(defaultSink(), "halcyd_speaker");
        if (end == "stop-unload") {
            const std::string out = host->output();
            EXPECT_NE(out.find("stop refused: this process is a child forked from the host"), std::string::npos) << out;
            EXPECT_NE(out.find("start refused: this process is a child forked from the host"), std::string::npos)
                << out;
        }
        std::ofstream(go).put('\n');
        EXPECT_EQ(host->wait(30000ms), 0) << host->output();
        EXPECT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState();
        EXPECT_TRUE(eventually([&] { return fifoFolders().empty(); }));
    }
}

// Another program's streams start and stop on the server, one after another,
// while the object lives: each start and end is news to the library's
// connection, so its next look at the server reads the server anew.
class StreamChurn {
public:
    StreamChurn()
        : program_({"sh", "-c",
                    "trap 'kill $p 2>/dev/null; exit 0' TERM; while :; do pacat --playback --raw /dev/zero & p=$!; "
                    "sleep 0.05 & wait $!; kill $p; wait $p; done"}) {}

private:
    Program program_;
};

// A host asks on one thread whether the device is idle, again and again (an
// idle watch), and forks workers on another, while other programs' streams
// start and stop, so that many forks come while the asking thread waits for
// the server. Every child ends, whatever it calls: exit() at once, a start
// (which the server's client library refuses it, having served the parent),
// or, while the parent's device streams, an idle query (which reaches no
// connection of the parent's, whose locks the parent's threads may hold).
TEST_P(ServerEndingOn, ChildrenOfAHostThatPollsTheServerEndWhateverTheyCall) {
    StreamChurn churn;
    struct Case {
        const char *end;
        bool parentStreams;
    };
    // Before the locks were taken care of, a child in each of these cases
    // hung within its first 25 forks; each fork of a sanitizer build costs
    // about half a second of CPU, which a shard of a loaded run must afford.
    constexpr int kChildren = 30;
    for (const Case &c : {Case{"exit", false}, Case{"start", false}, Case{"idle", true}}) {
        SCOPED_TRACE(std::string(c.end) + (c.parentStreams ? " while the parent's device streams" : ""));
        std::vector<std::string> steps{"bare"};
        if (c.parentStreams) {
            steps.insert(steps.end(), {"start", "speaker", "flows"});
        }
        steps.insert(steps.end(), {"poll", std::string("forks-") + c.end, std::to_string(kChildren)});
        if (c.parentStreams) {
            steps.push_back("stop");
        }
        auto host = startHost(steps);
        EXPECT_TRUE(host->says("forks ", 20min)) << host->output();
        const std::string all = " " + std::to_string(kChildren) + " ended with 0, 0 otherwise, 0 hung";
        EXPECT_NE(host->output().find(all), std::string::npos) << host->output();
        EXPECT_EQ(host->wait(60000ms), 0) << host->output();
        EXPECT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState();
    }
}

// The same host, with a thread of its own that reads the local time again and
// again (as a host that stamps its own log lines does): the C library's lock
// of the time zone, which such a thread holds now and then, stays locked for
// ever in a child forked meanwhile. Every child still ends: neither its calls
// nor the library's end in it (the log lines they write) take that lock.
TEST_P(ServerEndingOn, ChildrenOfAHostThatReadsTheLocalTimeEndWhateverTheyCall) {
    // Before the log lines' time was kept apart from the C library, about one
    // child in four hung; a few dozen forks a case are what a shard of a
    // loaded run affords.
    constexpr int kChildren = 30;
    for (const char *end : {"exit", "idle"}) {
        SCOPED_TRACE(end);
        auto host = startHost({"bare", "poll", "clock", std::string("forks-") + end, std::to_string(kChildren)});
        EXPECT_TRUE(host->says("forks ", 20min)) << host->output();
        const std::string all = " " + std::to_string(kChildren) + " ended with 0, 0 otherwise, 0 hung";
        EXPECT_NE(host->output().find(all), std::string::npos) << host->output();
        EXPECT_EQ(host->wait(60000ms), 0) << host->output();
    }
}

// A child that a streaming host forked without exec cannot ask the sound
// server (its client library serves no such child): it is answered at once,
// with what its parent knew at the fork. The virtual speaker was the
// default then, and stays so in each answer; the device and its data path
// are the parent's, so the child is told that it is not ready for it.
TEST_P(ServerEndingOn, ChildOfAStreamingHostIsAnsweredAtOnceWithWhatItsParentKnew) {
    auto host = startHost({"start", "speaker", "flows", "fork-defaults", "stop"});
    ASSERT_TRUE(host->says("child asked ", 30000ms)) << host->output();
    EXPECT_EQ(host->wait(30000ms), 0) << host->output();
    const std::string asked = host->after("child asked ");
    const std::string answers = asked.substr(0, asked.find('\n'));
    EXPECT_EQ(answers.substr(0, 10), "1 1 1 1 1 ") << "the speaker is the default\n" << host->output();
    EXPECT_NE(answers.find(" 0x0e003012 "), std::string::npos) << "not ready for the child\n" << host->output();
    // Each answer is the child's own memory: far below the time a read of the
    // server would take, however loaded the machine.
    const int slowest = std::atoi(answers.c_str() + answers.find("slowest ") + 8);
    RecordProperty("child_slowest_call_ms", slowest);
    EXPECT_LT(slowest, 700) << host->output();
    EXPECT_NE(host->output().find("device is its parent's"), std::string::npos) << "the child's log says why\n"
                                                                                << host->output();
    EXPECT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState();
}

// The answers of an "ask" line that follows `from` in `text`, by question.
std::map<std::string, std::string> answersAfter(const std::string &text, const std::string &from) {
    std::map<std::string, std::string> answers;
    const auto at = text.find(from);
    if (at == std::string::npos) {
        return answers;
    }
    const auto begin = at + from.size();
    std::istringstream line(text.substr(begin, text.find('\n', begin) - begin));
    std::string question, answer;
    while (line >> question >> answer) {
        answers[question] = answer;
    }
    return answers;
}

// A child that cannot reach the sound server (forked after its host used it):
// a long-lived worker of a running host, or a service whose starter ended
// after it daemonized, which took the device along. Each call of the control
// table that reads what the child inherited, and each that changes the server,
// with what the child gets: while the host lives, its questions are answered
// with what the host knew at the fork ("host"); once the host ended, as
// without a device. A call that changes the server fails in either: the
// server never heard of it, and it did not happen.
struct ChildAnswer {
    const char *call;
    const char *whileTheHostLives;
    const char *afterTheHostEnded;
};
const ChildAnswer kChildAnswers[] = {
    {"speaker-default", "host", "0"},
    {"microphone-default", "host", "0"},
    {"idle", "host", "1"},
    {"sessions", "host", "0"},
    {"speaker-state", "host", "0"},
    {"microphone-state", "host", "0"},
    {"ready", "0x0e003012", "0x0e003012"},
    {"setVirtualSpeakerDefault", "speaker default 0", "speaker default 0"},
    {"setVirtualMicrophoneDefault", "microphone default 0", "microphone default 0"},
    {"restoreSpeakerDefault restoreMicrophoneDefault", "restored 0 0", "restored 0 0"},
};

// `out` is the host's output, from which `child` is the child's part.
void expectChildAnswers(const std::string &out, const std::string &child, const std::string &prefix, bool hostLives) {
    const auto hostKnew = answersAfter(out, "\nasked ");
    const auto answered = answersAfter(child, "\n" + prefix + "asked ");
    ASSERT_EQ(hostKnew.size(), std::size(kChildAnswers) - 3) << out;
    ASSERT_EQ(answered.size(), hostKnew.size()) << out;
    for (const ChildAnswer &row : kChildAnswers) {
        SCOPED_TRACE(row.call);
        const std::string expected = hostLives ? row.whileTheHostLives : row.afterTheHostEnded;
        if (std::string(row.call).find("Default") != std::string::npos) {
            EXPECT_NE(child.find("\n" + prefix + expected + "\n"), std::string::npos) << out;
        } else if (expected == "host") {
            EXPECT_EQ(answered.at(row.call), hostKnew.at(row.call)) << out;
        } else {
            EXPECT_EQ(answered.at(row.call), expected) << out;
        }
    }
    const auto why = child.find("the audio system cannot be reached from this process");
    EXPECT_NE(why, std::string::npos) << "the child's log says why\n" << out;
    if (why != std::string::npos) {
        const auto line = child.rfind('\n', why) + 1;
        EXPECT_EQ(child.compare(line, prefix.size() + 6, prefix + "log 4 "), 0) << "at the error level\n" << out;
    }
}

// The worker of a host that made its device the default is told that neither
// its restore nor, after the user chose their own devices, its switch back
// happened; the server's defaults, as pactl shows them, are the host's and
// then the user's throughout.
TEST_P(ServerEndingOn, WorkerOfAHostChangesNothingOnTheServerAndIsToldSo) {
    const fs::path go = dir_ / "go";
    auto host = startHost({"start", "speaker", "microphone", "flows", "ask", "worker", "ask", "restore", "await",
                           go.string(), "speaker", "microphone", "parent", "stop"});
    ASSERT_TRUE(host->says("worker restored ", 30000ms)) << host->output();
    EXPECT_EQ(defaultSink(), "halcyd_speaker") << "nothing was restored\n" << host->output();
    EXPECT_EQ(defaultSource(), "halcyd_microphone") << host->output();
    ASSERT_TRUE(pulse_->setDefaults("real_out", "real_in"));
    std::ofstream(go).put('\n');
    ASSERT_TRUE(host->says("worker ended ", 60000ms)) << host->output();
    EXPECT_EQ(defaultSink(), "real_out") << "the user's choice stays\n" << host->output();
    EXPECT_EQ(defaultSource(), "real_in") << host->output();
    EXPECT_EQ(host->wait(30000ms), 0) << host->output();
    const std::string out = host->output();
    EXPECT_NE(out.find("\nasked speaker-default 1 microphone-default 1 "), std::string::npos) << out;
    expectChildAnswers(out, out, "worker ", true);
    EXPECT_NE(out.find("worker ended 0"), std::string::npos) << out;
    EXPECT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState();
}

// The output of a host that daemonized, from its parent's "daemon <pid>" line on.
std::string fromTheDaemon(const std::string &output) {
    const std::string text = "\n" + output;
    const auto at = text.find("\ndaemon ");
    return at == std::string::npos ? std::string() : text.substr(at + 1);
}

// Waits for the end of a host that daemonized, or for the step its child failed at.
bool daemonEnded(SteppingHost &host) {
    return eventually(
        [&] {
            const std::string out = host.output();
            return out.find("daemon unloaded") != std::string::npos || out.find("stepping_host: ") != std::string::npos;
        },
        60000ms);
}

// A host that daemonizes after it loaded the library: it forks, the parent
// ends at once, and the child, in a session of its own, is the host from then
// on. Whether the parent called nothing before the fork, or set its sink and
// asked for the version, the child starts, streams, sets and gives back the
// defaults, stops and unloads, and the server is as the user had it.
TEST_P(ServerEndingOn, HostThatDaemonizesAfterLoadingTheLibraryDrivesTheDevice) {
    const std::vector<std::vector<std::string>> befores{{}, {"sink", "version"}};
    for (const auto &before : befores) {
        SCOPED_TRACE(before.empty() ? "nothing called before the fork" : "sink and version before the fork");
        std::vector<std::string> steps{"bare"};
        steps.insert(steps.end(), before.begin(), before.end());
        steps.insert(steps.end(), {"daemonize", "sink", "start", "speaker", "microphone", "flows", "restore", "stop"});
        auto host = startHost(steps);
        EXPECT_EQ(host->wait(30000ms), 0) << "the parent ends at once\n" << host->output();
        ASSERT_TRUE(daemonEnded(*host)) << host->output();
        const std::string out = fromTheDaemon(host->output());
        std::size_t at = 0;
        for (const char *said : {"start 0x00000000", "speaker default 1", "microphone default 1", "speaker flows",
                                 "restored 1 1", "stopped", "daemon unloaded"}) {
            const auto next = out.find(said, at);
            EXPECT_NE(next, std::string::npos) << said << " after what came before\n" << host->output();
            at = next == std::string::npos ? at : next;
        }
        EXPECT_EQ(out.find("refused"), std::string::npos) << host->output();
        EXPECT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState();
        EXPECT_TRUE(eventually([&] { return fifoFolders().empty(); }));
    }
}

// The server's client library serves no child forked after its parent used
// the server (here: asked whether the device is idle). Such a daemon's start
// fails at once and says why; nothing hangs, and the child unloads.
TEST_P(ServerEndingOn, HostThatDaemonizesAfterUsingTheServerIsToldWhyItCannotStart) {
    auto host = startHost({"bare", "sink", "idle", "daemonize", "sink", "start", "stop"});
    EXPECT_EQ(host->wait(30000ms), 0) << host->output();
    ASSERT_TRUE(daemonEnded(*host)) << host->output();
    const std::string out = fromTheDaemon(host->output());
    EXPECT_EQ(out.find("start 0x00000000"), std::string::npos) << host->output();
    EXPECT_NE(out.find("start 0x0e0030"), std::string::npos) << host->output();
    EXPECT_NE(out.find("after that process used the sound server"), std::string::npos) << host->output();
    EXPECT_NE(out.find("daemon unloaded"), std::string::npos) << host->output();
    EXPECT_TRUE(serverAsTheUserHadIt()) << serverState();
}

// A service starts the device, makes it the default and daemonizes; the
// starter's end takes the device along (its guardian puts the server back).
// The daemon, which cannot reach the server, is not told that the device is
// the default, nor that its switches and restore happened.
TEST_P(ServerEndingOn, DaemonWhoseStarterEndedIsNotToldOfADeviceThatWentWithIt) {
    const fs::path go = dir_ / "go";
    auto host = startHost({"start", "speaker", "microphone", "flows", "ask", "daemonize", "await", go.string(), "ask",
                           "speaker", "microphone", "restore", "stop"});
    EXPECT_EQ(host->wait(30000ms), 0) << "the starter ends at once\n" << host->output();
    ASSERT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState() << host->output();
    std::ofstream(go).put('\n');
    ASSERT_TRUE(daemonEnded(*host)) << host->output();
    EXPECT_TRUE(serverAsTheUserHadIt()) << serverState();
    const std::string out = host->output();
    EXPECT_NE(out.find("\nasked speaker-default 1 microphone-default 1 "), std::string::npos) << out;
    expectChildAnswers(out, fromTheDaemon(out), "", false);
    EXPECT_NE(out.find("daemon unloaded"), std::string::npos) << out;
}

// The sound server restarts under a streaming host: the new server has no
// virtual device. The host can tell: checkReady and its log line say the
// device is gone, and making it the default answers false. A stop and a start
// bring it back on the new server, where it streams and becomes the default.
TEST_P(ServerEndingOn, AfterTheServerRestartsTheHostCanTellAndAStopAndStartBringTheDeviceBack) {
    const fs::path go = dir_ / "go";
    auto host = startHost({"start", "speaker", "flows", "await", go.string(), "ready", "speaker", "stop", "start",
                           "ready", "speaker", "flows", "stop"});
    ASSERT_TRUE(host->says("speaker flows", 30000ms)) << host->output();
    pulse_->stop();
    ASSERT_TRUE(pulse_->start()) << pulse_->log();
    userDevices();
    std::ofstream(go).put('\n');
    EXPECT_EQ(host->wait(60000ms), 0) << host->output();
    const std::string after = host->after(" is there\n");
    const auto at = [&](const std::string &part) { return after.find(part); };
    ASSERT_NE(at("ready 0x0e003012"), std::string::npos) << host->output();
    EXPECT_NE(at("the virtual device is gone; a stop and a start install it again"), std::string::npos)
        << host->output();
    EXPECT_LT(at("ready 0x0e003012"), at("speaker default 0")) << "nothing was switched\n" << host->output();
    EXPECT_LT(at("speaker default 0"), at("stopped")) << host->output();
    EXPECT_LT(at("stopped"), at("start 0x00000000")) << host->output();
    EXPECT_LT(at("start 0x00000000"), at("ready 0x00000000")) << host->output();
    EXPECT_LT(at("ready 0x00000000"), at("speaker default 1")) << host->output();
    EXPECT_LT(at("speaker default 1"), at("speaker flows")) << host->output();
    EXPECT_NE(at("speaker flows"), std::string::npos) << host->output();
    EXPECT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState();
    EXPECT_TRUE(eventually([&] { return fifoFolders().empty(); }));
}

// The server SIGCONTs at the end of its scope, whatever failed before.
class Frozen {
public:
    explicit Frozen(pid_t server) : server_(server), frozen_(::kill(server, SIGSTOP) == 0) {}
    ~Frozen() { resume(); }
    Frozen(const Frozen &) = delete;
    Frozen &operator=(const Frozen &) = delete;
    bool frozen() const { return frozen_; }
    void resume() {
        if (frozen_) {
            ::kill(server_, SIGCONT);
            frozen_ = false;
        }
    }

private:
    pid_t server_;
    bool frozen_;
};

// The sound server stops answering (stopped, debugged, or deep in swap)
// while the virtual speaker is the default, and a streaming host stops
// meanwhile: the stop lets go of what is the library's own, and whether the
// host ends or lives on, what the server did not take back (the modules,
// the defaults the device took over) is the guardian's to put back. Once the
// server answers again, the device is gone, the user's defaults are back and
// no FIFO folder is left; the host that lived on starts again.
TEST_P(ServerEndingOn, StopWhileTheServerDoesNotAnswerIsPutBackOnceItAnswers) {
    for (const bool hostEnds : {true, false}) {
        SCOPED_TRACE(hostEnds ? "the host ends after its stop" : "the host lives on after its stop");
        const fs::path go = dir_ / "go", again = dir_ / "again";
        fs::remove(go);
        fs::remove(again);
        std::vector<std::string> steps{"start", "speaker", "flows", "await", go.string(), "stop"};
        if (!hostEnds) {
            steps.insert(steps.end(), {"await", again.string(), "start", "stop"});
        }
        auto host = startHost(steps);
        ASSERT_TRUE(host->says("speaker flows", 30000ms)) << host->output();
        ASSERT_EQ(defaultSink(), "halcyd_speaker");
        const auto guardians = childrenRunning("halcyd_guardian", host->pid());
        ASSERT_EQ(guardians.size(), 1u);

        Frozen server(pulse_->pid());
        ASSERT_TRUE(server.frozen());
        std::ofstream(go).put('\n');
        if (hostEnds) {
            EXPECT_EQ(host->wait(30000ms), 0) << host->output();
        } else {
            ASSERT_TRUE(host->says("\nstopped\n", 30000ms)) << host->output();
        }
        // Longer than any one request of the guardian's may take: it waits
        // for the server rather than giving up.
        std::this_thread::sleep_for(4000ms);
        EXPECT_FALSE(ended(guardians[0])) << "the guardian still waits for the server\n" << host->output();
        server.resume();
        const auto resumed = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return serverAsTheUserHadIt() && fifoFolders().empty(); }, 10000ms))
            << serverState() << host->output();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
        RecordProperty(hostEnds ? "put_back_ms_host_ended" : "put_back_ms_host_lives", static_cast<int>(took.count()));
        // Its end comes after its last round trip, with the sanitizers' exit
        // checks, which a loaded machine may make take seconds: only one that
        // never comes is a fault.
        EXPECT_TRUE(eventually([&] { return ended(guardians[0]); }, 30000ms)) << "its duty done, the guardian ends\n"
                                                                              << host->output();
        const std::string out = host->output();
        EXPECT_EQ(out.find("ended without a stop"), std::string::npos) << out;
        if (!hostEnds) {
            std::ofstream(again).put('\n');
            EXPECT_EQ(host->wait(30000ms), 0) << host->output();
            EXPECT_NE(host->after("\nstopped\n").find("start 0x00000000"), std::string::npos) << host->output();
            EXPECT_TRUE(serverAsTheUserHadIt()) << serverState();
            EXPECT_TRUE(fifoFolders().empty());
        }
    }
}

// A host whose process loads the library twice, from two paths (a program
// and a plug-in that each bring their own copy): while the first copy drives
// the device, the second is refused as another host is, and nothing it does
// (its stop, its release, its unload) lets go of the first copy's claim or
// reaches its device. Another host stays refused until the first copy stops;
// then the second copy may start, and after it the first again.
TEST_P(ServerEndingOn, SecondCopyOfTheLibraryInAHostLeavesTheFirstCopysDeviceAlone) {
    const fs::path plugin = dir_ / "plugin";
    fs::create_directories(plugin);
    for (const char *file : {"libHalcydsdk.so", "halcyd_guardian"}) {
        fs::copy_file(quillon::test::testBinDir() / file, plugin / file);
    }
    const fs::path go = dir_ / "go", again = dir_ / "again";
    auto host = startHost({"start",
                           "speaker",
                           "flows",
                           "second",
                           (plugin / "libHalcydsdk.so").string(),
                           "second-start",
                           "second-stop",
                           "second-unload",
                           "flows",
                           "await",
                           go.string(),
                           "stop",
                           "second",
                           (plugin / "libHalcydsdk.so").string(),
                           "second-start",
                           "await",
                           again.string(),
                           "second-stop",
                           "second-unload",
                           "start",
                           "stop"});
    ASSERT_TRUE(host->says("second unloaded", 30000ms)) << host->output();
    std::string out = host->output();
    EXPECT_NE(out.find("second start 0x0e003012"), std::string::npos) << out;
    EXPECT_NE(out.find("second log 4 "), std::string::npos) << "the refusal says why\n" << out;
    EXPECT_TRUE(
        eventually([&] { return host->after("second unloaded").find("speaker flows") != std::string::npos; }, 15000ms))
        << "the first copy's audio flows on\n"
        << host->output();
    EXPECT_EQ(virtualModules(), 2) << serverState();
    EXPECT_EQ(defaultSink(), "halcyd_speaker");
    EXPECT_EQ(childrenRunning("halcyd_guardian", host->pid()).size(), 1u) << "the first copy's guardian watches";
    {
        clearCaptured();
        LoadedLibrary lib;
        lib.setLogSink(Debug, &captureSink);
        VirtualAudioControl *control = lib.control();
        ASSERT_NE(control, nullptr);
        EXPECT_NE(control->start(), 0u) << "another host is refused";
        EXPECT_TRUE(anyLineContains("another host of this user", Error)) << capturedText();
        control->release(control);
    }
    out = host->output();
    EXPECT_EQ(out.find("request failed"), std::string::npos) << "the first copy's pumps never failed\n" << out;

    std::ofstream(go).put('\n');
    ASSERT_TRUE(
        eventually([&] { return host->after("\nstopped\n").find("second start ") != std::string::npos; }, 30000ms))
        << host->output();
    const std::string secondRun = host->after("\nstopped\n");
    EXPECT_NE(secondRun.find("second start 0x00000000"), std::string::npos) << "the second copy may start now\n"
                                                                            << host->output();
    std::ofstream(again).put('\n');
    EXPECT_EQ(host->wait(30000ms), 0) << host->output();
    EXPECT_NE(host->after("second stopped").find("start 0x00000000"), std::string::npos)
        << "and after it the first copy again\n"
        << host->output();
    EXPECT_TRUE(eventually(&serverAsTheUserHadIt)) << serverState();
    EXPECT_TRUE(fifoFolders().empty());
}

} // namespace
} // namespace halcyd::test::server_ending
