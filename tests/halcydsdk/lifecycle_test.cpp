/*
 * Exercises the library as a host meets it: readiness codes, starting and stopping with their
 * waits, session queries, the loaded library driven through its control and stream tables, and the
 * demo program run as a child process. In-process tests shape a simulated machine in config_,
 * apply it, and then work on a manager or a loaded library. A successful start is what makes
 * checkReady() answer 0, and a stop takes the device, the service and the data pumps down again.
 * Tests whose threads must really overlap switch the simulator to the real clock; others measure
 * waits on its own tick count.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halcydsdk/readiness.h"
#include "halcydsdk/sim/audio.h"
#include "halcydsdk/sim/system.h"
#include "stream_world.h"

namespace halcyd::test {
namespace {

// One row of the table: an edit to the fixture's machine, the code checkEndpointReadiness() must
// return, the state evaluateEndpointReadiness() must report, and a piece of text the log must
// contain.
struct ReadinessCase {
    const char *name;
    std::function<void(nlohmann::json &)> arrange;
    std::uint32_t code;
    std::int32_t state;
    const char *line;
};

class Readiness : public StreamWorld, public ::testing::WithParamInterface<ReadinessCase> {};

// Endpoint entries 2 and 3 are the virtual microphone and speaker.
TEST_P(Readiness, Classification) {
    // The edit has to come before applyConfig(), which hands the finished description to the
    // simulator.
    GetParam().arrange(config_);
    applyConfig();
    ReadinessReport report = evaluateEndpointReadiness();
    EXPECT_EQ(report.state, GetParam().state);
    // Cleared after the evaluation, so the expected text must come from checkEndpointReadiness()
    // itself.
    clearCaptured();
    EXPECT_EQ(checkEndpointReadiness(), GetParam().code);
    EXPECT_TRUE(anyLineContains(GetParam().line)) << GetParam().line;
}

// State and code are checked separately because one does not settle the other: UnknownReadiness
// goes with kErrGeneral when the speaker is missing, but with 0 when a leftover entry sits beside
// two active endpoints. The lambda at the end makes each row's name part of the test name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Readiness,
    ::testing::Values(
        ReadinessCase{"NodeDisabled", [](nlohmann::json &c) { c["devices"][0]["disabled"] = true; }, kErrDeviceDisabled,
                      ParentDisabled, "Halcyd Virtual Audio Device is disabled"},
        ReadinessCase{"MicrophoneDisabled", [](nlohmann::json &c) { c["endpoints"][2]["state"] = "disabled"; },
                      kErrMicrophoneDisabled, EndpointDisabled, "Control Panel -> Sound -> Recording"},
        ReadinessCase{"BothDisabled",
                      [](nlohmann::json &c) {
                          // With both endpoints disabled the microphone's code wins, and the
                          // speaker shows up in the log text alone.
                          c["endpoints"][2]["state"] = "disabled";
                          c["endpoints"][3]["state"] = "disabled";
                      },
                      kErrMicrophoneDisabled, EndpointDisabled, "disabled+spk"},
        ReadinessCase{"SpeakerDisabled", [](nlohmann::json &c) { c["endpoints"][3]["state"] = "disabled"; },
                      kErrSpeakerDisabled, EndpointDisabled, "Control Panel -> Sound -> Playback"},
        ReadinessCase{"UnpluggedCountsAsDisabled", [](nlohmann::json &c) { c["endpoints"][2]["state"] = "unplugged"; },
                      kErrMicrophoneDisabled, EndpointDisabled, "Recording"},
        ReadinessCase{"NotInstalled",
                      [](nlohmann::json &c) {
                          c["devices"] = nlohmann::json::array();
                          // The higher index goes first. Erasing entry 2 first would move the
                          // speaker down to 2 and leave nothing at 3.
                          c["endpoints"].erase(3);
                          c["endpoints"].erase(2);
                      },
                      kErrGeneral, NotInstalled, "NotInstalled"},
        ReadinessCase{"EndpointsNotPresent",
                      [](nlohmann::json &c) {
                          // Here the device exists and its endpoints do not. The code is the same
                          // as for a machine without the device, so the state is what tells the
                          // two apart.
                          c["endpoints"][2]["state"] = "notPresent";
                          c["endpoints"][3]["state"] = "notPresent";
                      },
                      kErrGeneral, EndpointNotPresent, "EndpointNotPresent"},
        ReadinessCase{"OnlyTheMicrophoneThere", [](nlohmann::json &c) { c["endpoints"].erase(3); }, kErrGeneral,
                      UnknownReadiness, "speaker not seen microphone active"},
        ReadinessCase{"NotPresentBesideActive",
                      [](nlohmann::json &c) {
                          // A copy of the microphone under another ID, marked as not present,
                          // stands beside the active one. Such a leftover must not keep a host
                          // from starting, so the code is 0.
                          auto extra = c["endpoints"][2];
                          extra["id"] = "{0.0.1.00000000}.{halcyd-old}";
                          extra["state"] = "notPresent";
                          c["endpoints"].push_back(extra);
                      },
                      0, UnknownReadiness, "Unknown"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadinessText, FormatEndpointList) {
    EXPECT_EQ(formatEndpointList({}), u"");
    // Flow 1 is printed as MIC and 0 as SPK, in the order given and not sorted.
    EXPECT_EQ(formatEndpointList({{1, u"Mic (X)"}, {0, u"Spk (X)"}}), u"MIC:Mic (X), SPK:Spk (X)");
}

class Lifecycle : public StreamWorld {};

TEST_F(Lifecycle, StartRefusalsComeBeforeAnyDriverWork) {
    config_["admin"] = false;
    applyConfig();
    EXPECT_EQ(manager_.start(), kErrNotAdmin);
    // Administrator rights are given back, so the second refusal can only come from the system
    // build.
    config_["admin"] = true;
    config_["os"] = {{"build", 16298}};
    applyConfig();
    EXPECT_EQ(manager_.start(), kErrUnsupportedOs);
    // Covers both refusals: neither may leave a system call or a driver request behind.
    EXPECT_TRUE(sim::callLog().empty());
    EXPECT_TRUE(sim::driverRequests(1).empty());
}

TEST_F(Lifecycle, EndpointsAppearingAfterThreeSecondsAreWaitedFor) {
    // The endpoints exist in the description but show up 3000 ms later. The first look comes at
    // once and 15 more follow 200 ms apart, which gives 15 x 200 = 3000 ms and the 16 attempts in
    // the log.
    config_["endpoints"][2]["appearAfterMs"] = 3000;
    config_["endpoints"][3]["appearAfterMs"] = 3000;
    applyConfig();
    auto before = sim::GetTickCount64();
    EXPECT_EQ(manager_.start(), 0u);
    auto elapsed = sim::GetTickCount64() - before;
    EXPECT_GE(elapsed, 3000u);
    EXPECT_LE(elapsed, 3400u);
    EXPECT_TRUE(anyLineContains("endpoints found after 3000 ms, 16 attempts", Info));
    EXPECT_TRUE(manager_.started());
    EXPECT_EQ(manager_.start(), 0u); // twice: at once
    EXPECT_TRUE(anyLineContains("already started", Info));
    EXPECT_EQ(manager_.checkReady(), 0u);
    // checkReady() must look at the endpoints as they are now. A successful start earlier does not
    // hide a microphone that was disabled since.
    sim::setEndpointState(u(kMicVirtual), sim::DEVICE_STATE_DISABLED);
    EXPECT_EQ(manager_.checkReady(), kErrMicrophoneDisabled);
}

TEST_F(Lifecycle, EndpointsThatNeverAppearEndTheStartAfterFiveSeconds) {
    config_["endpoints"].erase(3);
    config_["endpoints"].erase(2);
    applyConfig();
    auto before = sim::GetTickCount64();
    // The device is there but its endpoints never come, so the wait runs to its limit of five
    // seconds. A start that ends this way must not count as started.
    EXPECT_EQ(manager_.start(), kErrGeneral);
    EXPECT_GE(sim::GetTickCount64() - before, 5000u);
    EXPECT_TRUE(anyLineContains("not found after", Warning));
    EXPECT_FALSE(manager_.started());
}

TEST_F(Lifecycle, DisabledNodeEndsTheWaitAtOnce) {
    config_["devices"][0]["disabled"] = true;
    config_["devices"][0]["started"] = false;
    config_["services"]["halcyd"]["state"] = "stopped";
    writePackage();
    // The node is disabled as well, yet the pending flag decides the code: the start answers
    // kErrInitPending and not kErrDeviceDisabled.
    config_["services"]["halcyd"]["parameters"] = {{"InitPendingFlags", {{"type", "dword"}, {"value", 1}}}};
    applyConfig();
    EXPECT_EQ(manager_.start(), kErrInitPending); // a stopped node with pending initialisation
    config_["services"]["halcyd"].erase("parameters");
    config_["devices"][0]["started"] = true;
    // The status is given outright here. With the node started and its endpoints gone, the wait
    // has something to hope for and uses its full five seconds.
    config_["devices"][0]["status"] = 0x0180240A; // started node, endpoints gone
    config_["endpoints"].erase(3);
    config_["endpoints"].erase(2);
    applyConfig();
    // A fresh manager carries nothing over from the start above. Calling the wait directly keeps
    // the rest of a start out of the measured time.
    VirtualAudioManager m;
    auto before = sim::GetTickCount64();
    EXPECT_EQ(m.waitForEndpoints(), 0x0E003012u);
    EXPECT_GE(sim::GetTickCount64() - before, 5000u);
    config_["devices"][0]["status"] = 0x01802400;
    config_["devices"][0]["problem"] = 22;
    applyConfig();
    before = sim::GetTickCount64();
    // The tick count must be exactly the same before and after, so the disabled node is noticed
    // before the first pause. This comparison works because the simulator's clock does not run on
    // by itself here.
    EXPECT_EQ(m.waitForEndpoints(), kErrDeviceDisabled);
    EXPECT_EQ(sim::GetTickCount64(), before);
    config_["devices"] = nlohmann::json::array(); // not installed: waited for
    applyConfig();
    before = sim::GetTickCount64();
    EXPECT_EQ(m.waitForEndpoints(), kErrGeneral);
    EXPECT_GE(sim::GetTickCount64() - before, 5000u);
}

TEST_F(Lifecycle, StopJoinsPumpsDropsSinksAndRemovesTheDevice) {
    applyConfig();
    ASSERT_EQ(manager_.start(), 0u);
    // Makes sure the pumps are blocked waiting for data, so the stop has something to wake and
    // join.
    ASSERT_TRUE(pumpsWaiting());
    registerSinks();
    manager_.stopAndUninstall();
    EXPECT_EQ(sim::dataWaiters(0), 0);
    // The stop also forgets which endpoints were the virtual ones.
    EXPECT_FALSE(manager_.hasEndpointIds());
    EXPECT_TRUE(sim::devices().empty());
    EXPECT_FALSE(sim::serviceExists("halcyd"));
    EXPECT_EQ(manager_.checkReady(), kErrGeneral);
    // After a new open no host callback runs until the host registers again.
    ASSERT_TRUE(manager_.discoverEndpoints() == false);
}

// A stop that arrives while a start waits for the endpoints runs after it:
// the start ends whole, and the stop then takes everything down.
TEST_F(Lifecycle, StopThatArrivesDuringAStartRunsAfterIt) {
    // The real clock lets the start sleep in its own thread while this thread calls the stop. Both
    // endpoints appear after 300 ms, which leaves time for the stop to arrive.
    config_["clock"] = "real";
    config_["endpoints"][2]["appearAfterMs"] = 300;
    config_["endpoints"][3]["appearAfterMs"] = 300;
    applyConfig();
    // Starts at 1 so that the 0 checked below must have come from start().
    std::uint32_t started = 1;
    std::thread starter([&] {
        // COM is set up per thread, so the new thread needs its own apartment before it starts the
        // manager.
        boundary::ComApartment com;
        started = manager_.start();
    });
    // This log line shows that the start has reached its wait. Without it the stop could run
    // first, and the test would prove nothing about the order.
    ASSERT_TRUE(eventually([] { return anyLineContains("endpoints not yet known"); }));
    manager_.stopAndUninstall();
    // The join comes before the result is read, because the other thread writes it.
    starter.join();
    EXPECT_EQ(started, 0u);
    EXPECT_FALSE(manager_.started());
    EXPECT_EQ(sim::dataWaiters(0) + sim::dataWaiters(1), 0) << "no pump left";
    EXPECT_TRUE(sim::devices().empty());
    EXPECT_EQ(manager_.checkReady(), kErrGeneral);
}

// A host whose log sink starts or stops the library while a start logs is
// refused at once: the start does not wait for itself. The sink gets its
// lines on the logger's thread, maybe after the start they came from ended:
// the start waits here for the virtual endpoints, which the sink brings only
// after its calls (the start gives up after five seconds).
TEST_F(Lifecycle, StartOrStopFromInsideAStartIsRefusedNotWaitedFor) {
    config_["clock"] = "real";
    config_["endpoints"][2]["state"] = "notPresent";
    config_["endpoints"][3]["state"] = "notPresent";
    applyConfig();
    // The sink is a plain function pointer, so its lambda can capture nothing and reaches the test
    // through statics. They outlive a run, which is why they are set or cleared again below.
    static VirtualAudioManager *manager = nullptr;
    static std::vector<std::uint32_t> nested;
    static std::u16string virtualEndpoints[2];
    manager = &manager_;
    nested.clear();
    virtualEndpoints[0] = u(kMicVirtual);
    virtualEndpoints[1] = u(kSpkVirtual);
    SdkLogger::instance().exchangeSink([](std::int32_t, const char *line, std::uint32_t) {
        // The check for an empty list makes the sink act once, even if a later line holds the same
        // text.
        if (std::string(line).find("driver check") != std::string::npos && nested.empty()) {
            nested.push_back(manager->start());
            manager->stopAndUninstall();
            for (const std::u16string &id : virtualEndpoints) {
                sim::setEndpointState(id, sim::DEVICE_STATE_ACTIVE);
            }
        }
    });
    EXPECT_EQ(manager_.start(), 0u);
    SdkLogger::instance().exchangeSink(&captureSink);
    // Exactly one entry: the nested start was refused with kErrGeneral, while the outer one went
    // on to succeed.
    EXPECT_EQ(nested, std::vector<std::uint32_t>{kErrGeneral});
    EXPECT_TRUE(manager_.started()) << "the nested stop did nothing";
}

TEST_F(Lifecycle, StopWithoutStartRemovesEveryCopy) {
    // The second copy differs in instance and in class, so a stop that filtered by class would
    // leave it behind. The manager was never started, which must not keep the stop from cleaning
    // up.
    auto second = virtualDevice();
    second["instanceId"] = "ROOT\\MEDIA\\0001";
    second["class"] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
    config_["devices"].push_back(second);
    applyConfig();
    manager_.stopAndUninstall();
    EXPECT_TRUE(sim::devices().empty());
    EXPECT_EQ(manager_.checkReady(), kErrGeneral);
}

TEST_F(Lifecycle, SessionQueries) {
    DWORD self = sim::GetCurrentProcessId();
    config_["endpoints"][0]["sessions"] = {{{"pid", 222}}, {{"pid", 111}}, {{"pid", "self"}}};
    config_["endpoints"].push_back(endpoint(kSpkOther, 0, "Headphones"));
    // The fixture has four endpoints, so the headphones just added sit at index 4.
    config_["endpoints"][4]["sessions"] = {
        {{"pid", 111}}, {{"pid", 333}, {"state", "inactive"}}, {{"pid", 444}, {"systemSounds", true}}};
    config_["endpoints"][3]["sessions"] = {{{"pid", 555}}};
    applyConfig();
    std::vector<std::uint32_t> ids;
    EXPECT_FALSE(manager_.getSessionProcessIds(0, ids)); // before the identity is known
    ASSERT_TRUE(manager_.discoverEndpoints());
    ASSERT_TRUE(manager_.getSessionProcessIds(0, ids));
    // Process 111 plays on two endpoints and is listed once, and the IDs come out in ascending
    // order. Left out are the own process, the inactive 333, the system sounds of 444, and 555,
    // which plays on the virtual speaker itself.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{111, 222}));
    (void)self;

    EXPECT_FALSE(manager_.isIdle()); // the virtual speaker has a player
    config_["endpoints"][3]["sessions"] = nlohmann::json::array();
    applyConfig();
    EXPECT_TRUE(manager_.isIdle());
    // A recording session on the virtual microphone counts as use just like a player on the
    // speaker. The free function must agree with the manager.
    sim::addSession(u(kMicVirtual), 777, 1, false);
    EXPECT_FALSE(manager_.isIdle());
    EXPECT_FALSE(boundary::isVirtualAudioIdle());
    // Without a virtual device there is nothing to be in use, so both answers are idle.
    config_["devices"] = nlohmann::json::array();
    applyConfig();
    EXPECT_TRUE(manager_.isIdle());
    EXPECT_TRUE(boundary::isVirtualAudioIdle());
}

// The host's whole order of calls against the loaded library in this process.
TEST_F(Lifecycle, HostSequenceThroughTheLoadedLibrary) {
    // Device, service and virtual endpoints are all taken away, so start() has to install the
    // package from disk.
    config_["devices"] = nlohmann::json::array();
    config_["services"] = nlohmann::json::object();
    config_["endpoints"].erase(3);
    config_["endpoints"].erase(2);
    writePackage();
    applyConfig();
    LoadedLibrary lib;
    ASSERT_TRUE(lib.loaded());
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    void *table = nullptr;
    // Cleared first, so the 1275 read afterwards was set by createInterface(). The stream table is
    // refused that way before the start, with the same number as return value and last error.
    sim::SetLastError(0);
    EXPECT_EQ(lib.createInterface(&IID_VirtualAudioStream, &table), 1275u);
    EXPECT_EQ(sim::GetLastError(), 1275u);
    ASSERT_EQ(control->start(), 0u);
    // As a host does: checkReady until it answers 0, then the stream table.
    ASSERT_TRUE(eventually([&] { return control->checkReady() == 0u; }, std::chrono::seconds(10)));
    VirtualAudioStream *stream = lib.streamOnceReady();
    ASSERT_NE(stream, nullptr);
    HostRecord host;
    // One of the two callbacks is null. Such a sink must be refused as a whole, before the
    // complete one is registered.
    StreamDataSink half{&HostRecord::onMicrophoneData, nullptr};
    sim::SetLastError(0);
    EXPECT_FALSE(stream->registerStreamSink(&half, &host));
    EXPECT_EQ(sim::GetLastError(), 87u);
    ASSERT_TRUE(stream->registerStreamSink(&kDataSink, &host));
    ASSERT_TRUE(control->registerSink(&IID_DeviceEventSink, &kEventSink, &host));
    // The ticks below should find both pumps waiting, since the counts after them are exact: one
    // microphone request of 3840 and one speaker read.
    ASSERT_TRUE(pumpsWaiting());
    ASSERT_TRUE(sim::driverTick(1));
    ASSERT_TRUE(sim::driverTick(0));
    EXPECT_EQ(host.requests(), (std::vector<std::uint32_t>{3840}));
    EXPECT_EQ(host.reads().size(), 1u);
    sim::openStream(1, true);
    // The opening reaches the host from another thread, so the test polls for it.
    ASSERT_TRUE(eventually([&] { return host.micOpened == 1; }));
    EXPECT_TRUE(control->readDriverFlag11());
    EXPECT_FALSE(control->readDriverFlag5());

    std::u16string realSpeaker = sim::defaultEndpoint(0, 0);
    EXPECT_EQ(realSpeaker, u(kSpkReal)); // the install's switch was undone
    EXPECT_TRUE(control->setVirtualSpeakerDefault());
    EXPECT_TRUE(control->setVirtualMicrophoneDefault());
    EXPECT_TRUE(control->isVirtualSpeakerDefault());
    // Restoring depends on the switch made just before: it must bring back the real devices. The
    // results are read with second argument 1, where the check before the switch used 0.
    EXPECT_TRUE(control->restoreMicrophoneDefault());
    EXPECT_TRUE(control->restoreSpeakerDefault());
    EXPECT_EQ(sim::defaultEndpoint(0, 1), u(kSpkReal));
    EXPECT_EQ(sim::defaultEndpoint(1, 1), u(kMicReal));

    control->stopAndUninstall();
    // The control table can still be called after the stop and answers that nothing is ready. Both
    // tables stay with the host until it releases them.
    EXPECT_EQ(control->checkReady(), kErrGeneral);
    EXPECT_TRUE(sim::devices().empty());
    stream->release(stream);
    control->release(control);
}

// Unloading with pumps running: the unload stops and joins them.
TEST_F(Lifecycle, UnloadStopsRunningPumps) {
    writePackage();
    applyConfig();
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_EQ(control->start(), 0u);
    ASSERT_TRUE(pumpsWaiting());
    HostRecord host;
    ASSERT_TRUE(control->registerSink(&IID_StreamDataSink, &kDataSink, &host));
    ASSERT_TRUE(sim::driverTick(1));
    // The host lets go of the table without ever stopping, which leaves the pumps to the unload.
    control->release(control);
    // Unloaded by hand and not left to the destructor: host is declared after lib and so is
    // destroyed first, and a pump still running then would call into a dead object.
    lib.unload();
    EXPECT_EQ(sim::dataWaiters(1), 0);
    EXPECT_EQ(sim::dataWaiters(0), 0);
}

// In a host the driver paces the streams by itself. Starting, stopping and
// unloading again and again while it ticks leaves no thread of the library or
// of the driver behind, whether the host stops before it unloads or not.
TEST_F(Lifecycle, StartStopAndUnloadWhileTheDriverTicksLeaveNoThread) {
    config_["clock"] = "real";
    writePackage();
    // Counted before the first round, so a thread left behind by any round shows up against the
    // same number.
    const int before = threadsInProcess();
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        applyConfig();
        LoadedLibrary lib;
        VirtualAudioControl *control = lib.control();
        ASSERT_EQ(control->start(), 0u);
        HostRecord host;
        ASSERT_TRUE(control->registerSink(&IID_StreamDataSink, &kDataSink, &host));
        sim::openStream(1, true);
        // No tick from the test: the driver's own beat feeds the microphone.
        ASSERT_TRUE(eventually([&] { return host.requests().size() >= 3; })) << host.requests().size();
        // Even rounds, 15 of the 30, stop before unloading; the odd ones leave the stopping to the
        // unload.
        if (round % 2 == 0) {
            control->stopAndUninstall();
        }
        control->release(control);
        lib.unload();
        EXPECT_TRUE(threadsComeDownTo(before))
            << "unloaded, yet threads remain: " << threadsInProcess() << ", " << before << " before";
        // Closes the stream this round opened, so the next round does not begin with it open.
        sim::openStream(1, false);
    }
}

// Runs the demo host with `environment` ("NAME=value ..." or "-u NAME") before it.
std::string runDemoWith(const std::string &environment, int &exitCode) {
    // The environment text is not quoted here, so the shell can split it into several settings;
    // callers quote values that need it. Standard error is joined to standard output because
    // popen() reads the latter alone, and the tests look for error texts too.
    std::string cmd =
        "env " + environment + " '" + (quillon::test::testBinDir() / "halcyd_demo_host").string() + "' 100 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    // Reads to the end before closing. If the pipe could not be opened, the loop is skipped and
    // the text stays empty.
    while (pipe && fgets(buf, sizeof buf, pipe)) {
        out += buf;
    }
    int status = pipe ? pclose(pipe) : -1;
    // A run without a normal exit gives -1, which no real exit code between 0 and 255 can be
    // mistaken for.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string runDemo(const std::string &config, int &exitCode) {
    return runDemoWith("HALCYD_SIM_CONFIG='" + config + "'", exitCode);
}

TEST_F(SimTest, DemoHostRunsTheHostSequence) {
    std::ifstream in(quillon::test::testBinDir() / "halcyd_demo_config.json");
    auto sample = nlohmann::json::parse(in);
    // The sample's root is moved into the test's own folder, so the demo works on files there.
    sample["root"] = dir_.string();
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the demo reads it.
    std::ofstream(dir_ / "demo.json") << sample.dump();
    int code = -1;
    std::string out = runDemo((dir_ / "demo.json").string(), code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("version 4103"), std::string::npos) << out;
    EXPECT_NE(out.find("defaults set 1 1 restored 1 1"), std::string::npos) << out;
    EXPECT_NE(out.find("errors 0"), std::string::npos) << out;

    std::ofstream(dir_ / "bad.json") << "{ not json";
    out = runDemo((dir_ / "bad.json").string(), code);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("bad configuration"), std::string::npos) << out;
}

// Takes the direct entries and does not descend into subfolders. A set makes two listings
// comparable whatever order the file system returns them in.
std::set<std::string> namesIn(const std::filesystem::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Run as a person would: no configuration named, the sample machine found
// beside the program, everything written in the user's state folder; and a
// failed start says why. In a state folder shared with other users, where
// another user planted a link in the library's place, nothing is written
// through it and the demo says why it cannot start.
TEST_F(SimTest, DemoHostFindsItsMachineAndSaysWhyAStartFailed) {
    auto bin = quillon::test::testBinDir();
    namespace fs = std::filesystem;
    // Taken before the first run, to be compared once all cases are through.
    auto besideBefore = namesIn(bin);
    std::string state = (dir_ / "user-state").string();
    const fs::path shared = dir_ / "shared", theirs = dir_ / "theirs";
    fs::create_directories(shared);
    // Set explicitly because the process's umask limits what create_directories() grants. The
    // result is open to everyone with the sticky bit, like a common temporary folder.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(theirs);
    fs::permissions(theirs, fs::perms::all);
    // The link has the name the library would use for its own folder. Here it belongs to the user
    // running the test, so the refusal rests on its being a link.
    fs::create_directory_symlink(theirs, shared / "halcydsdk");
    // The environment text goes to runDemoWith() as it is, and each text in the list must appear
    // somewhere in the output.
    struct Case {
        const char *name;
        std::string environment;
        int exitCode;
        std::vector<std::string> printed;
    };
    // The -u options drop settings inherited from whoever runs the tests, and env wants them ahead
    // of the assignments. In the second case one code is printed twice: 0x0e003012 is 234881024 +
    // 12306 = 234893330.
    const std::vector<Case> cases{
        {"the sample machine",
         "-u HALCYD_SIM_CONFIG -u HALCYD_SYSTEM XDG_STATE_HOME='" + state + "'",
         0,
         {"defaults set 1 1 restored 1 1", "errors 0", "system simulated"}},
        {"no sound server",
         "-u HALCYD_SIM_CONFIG XDG_STATE_HOME='" + state +
             "' HALCYD_SYSTEM=sound-server PULSE_SERVER=unix:" + (dir_ / "no-server").string(),
         2,
         {"start failed with 234893330 (0x0e003012): no sound server at unix:" + (dir_ / "no-server").string(),
          "(log: " + state + "/halcydsdk/log/Halcydsdk_"}},
        {"another user's link in a shared state folder",
         "-u HALCYD_SIM_CONFIG -u HALCYD_SYSTEM XDG_STATE_HOME='" + shared.string() + "'",
         2,
         {"the sample machine cannot be set up: " + (shared / "halcydsdk").string() + " is a link"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int code = -1;
        std::string out = runDemoWith(c.environment, code);
        EXPECT_EQ(code, c.exitCode) << out;
        for (const auto &text : c.printed) {
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        }
    }
    // These checks look at what all three runs left behind together: the sample machine and the
    // log in the user's state folder, and nothing behind the link or beside the program.
    EXPECT_TRUE(fs::exists(fs::path(state) / "halcydsdk" / "demo" / "halcyd_demo_config.json"));
    EXPECT_FALSE(fs::is_empty(fs::path(state) / "halcydsdk" / "log"));
    EXPECT_TRUE(fs::is_empty(theirs)) << "nothing through the planted link";
    EXPECT_EQ(namesIn(bin), besideBefore) << "nothing new beside the program";
    EXPECT_FALSE(fs::exists(bin.parent_path() / "log"));
}

} // namespace
} // namespace halcyd::test
