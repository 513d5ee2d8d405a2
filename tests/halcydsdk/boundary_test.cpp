/*
 * Tests the SDK library at its outer edge, partly by loading the shared object and calling its
 * exports, partly by calling the boundary functions and the manager linked into the test. The
 * loading tests cover the exported names, where the log goes, the error codes for bad arguments
 * and the life of the control tables. Failures are read from the return value and from the
 * simulated last error, which is set to zero before a call so that an old code cannot pass for a
 * new one. Log lines reach the capture sink with a delay, so tests that count them wait first.
 */
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halcydsdk/boundary.h"
#include "halcydsdk/manager.h"
#include "log_capture.h"
#include "sim_fixture.h"

namespace halcyd::test {
namespace {

namespace fs = std::filesystem;

// Applies the configuration as the base set-up left it, then drops the lines logged so far. A test
// that edits config_ afterwards has to call applyConfig() again.
class BoundaryTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        applyConfig();
        clearCaptured();
    }
};

TEST_F(BoundaryTest, ExportsExactlyTheFiveEntryPoints) {
    auto path = quillon::test::testBinDir() / "libHalcydsdk.so";
    std::string cmd = "nm -D --defined-only '" + path.string() + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe)) {
        std::string line(buf);
        auto pos = line.find_last_of(' ');
        // Takes what follows the last space, without the line end. In "0000000000001139 T
        // SetLogSink" the space is at 18 and the last letter at 28, which gives 10 characters.
        names.insert(line.substr(pos + 1, line.find_last_not_of("\r\n") - pos));
    }
    // A failed nm, for example on a missing library, is reported here and not just as an empty set
    // of names.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"GetSdkVersion", "CreateInterface", "SetLogSink", "SetDriverPolicy",
                                            "IsVirtualAudioIdle"}));

    // The symbol table only shows that the names exist; loading the library and calling one shows
    // that they can be used.
    LoadedLibrary lib;
    ASSERT_TRUE(lib.loaded());
    EXPECT_EQ(lib.getSdkVersion(), 4103u);
}

TEST_F(BoundaryTest, LoadOpensTheLogInTheUserStateFolderWithBomAndCrLf) {
    {
        // The inner scope unloads the library before the file is read, so that the line written on
        // unloading is in it.
        LoadedLibrary lib;
        ASSERT_TRUE(lib.loaded());
        // Called only for the line it logs; the value is checked in other tests.
        lib.getSdkVersion();
    }
    fs::path file = logDir() / "Halcydsdk_20240115093005.txt";
    ASSERT_TRUE(fs::exists(file));
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These three bytes are the UTF-8 byte order mark.
    ASSERT_EQ(content.substr(0, 3), "\xEF\xBB\xBF");
    // Loaded line (INFO), version line (DEBUG: the entry lowers the threshold), unloaded line.
    EXPECT_NE(content.find("[INFO]"), std::string::npos);
    EXPECT_NE(content.find("[DEBUG]"), std::string::npos);
    // The log names the host program by its full path.
    EXPECT_NE(content.find((dir_ / "bin" / "host").string()), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n') {
            ++lines;
            // The mark checked above fills the first three bytes, so there is a character before
            // every line feed.
            EXPECT_EQ(content[i - 1], '\r');
        }
    }
    EXPECT_GE(lines, 3u);
    EXPECT_EQ(content.back(), '\n');
    // The two places a log beside the host program would appear in.
    EXPECT_FALSE(fs::exists(dir_ / "log")) << "nothing beside the host's folder";
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "logs"));
}

// Where the log goes: the folder the host hands over, else the user's state
// folder by the XDG rules; never beside the host program.
TEST_F(BoundaryTest, LogFolderFollowsTheHostThenTheUserStateFolder) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> environment; // an empty value unsets
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"XDG_STATE_HOME", {{"XDG_STATE_HOME", (dir_ / "xdg").string()}}, dir_ / "xdg" / "halcydsdk" / "log"},
        {"no XDG_STATE_HOME: the home's .local/state",
         {{"XDG_STATE_HOME", ""}, {"HOME", (dir_ / "home").string()}},
         dir_ / "home" / ".local" / "state" / "halcydsdk" / "log"},
        {"a relative XDG_STATE_HOME is ignored",
         {{"XDG_STATE_HOME", "relative/state"}, {"HOME", (dir_ / "home2").string()}},
         dir_ / "home2" / ".local" / "state" / "halcydsdk" / "log"},
        {"the host hands a folder", {{"HALCYD_LOG_DIR", (dir_ / "handed").string()}}, dir_ / "handed"},
        {"a relative handed folder is ignored",
         {{"HALCYD_LOG_DIR", "handed"}, {"XDG_STATE_HOME", (dir_ / "xdg2").string()}},
         dir_ / "xdg2" / "halcydsdk" / "log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same two settings: no handed folder, and a state folder at
        // dir_/state. A case that needs XDG_STATE_HOME absent must therefore unset it itself, and
        // the handed folder in the fourth case has to win over a state folder that is set.
        setEnvironment("HALCYD_LOG_DIR", nullptr);
        setEnvironment("XDG_STATE_HOME", (dir_ / "state").c_str());
        for (const auto &[name, value] : c.environment) {
            if (value.empty()) {
                setEnvironment(name, nullptr);
            } else {
                setEnvironment(name, value.c_str());
            }
        }
        {
            // Loaded anew for each case, after the environment is in place, and unloaded before
            // the file is looked for.
            LoadedLibrary lib;
            ASSERT_TRUE(lib.loaded());
        }
        EXPECT_TRUE(fs::exists(c.expected / "Halcydsdk_20240115093005.txt")) << c.expected;
    }
    EXPECT_FALSE(fs::exists(dir_ / "log"));
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "logs"));
    // Relative paths would have been created below the test's working directory.
    EXPECT_FALSE(fs::exists("relative") || fs::exists("handed"));
}

TEST_F(BoundaryTest, UnreadableHostPathStillLoadsAndLogs) {
    // A null entry stands for a host path that cannot be read.
    config_["hostExecutable"] = nullptr;
    applyConfig();
    {
        LoadedLibrary lib;
        ASSERT_TRUE(lib.loaded());
        EXPECT_EQ(lib.getSdkVersion(), 4103u);
    }
    EXPECT_TRUE(fs::exists(logDir() / "Halcydsdk_20240115093005.txt")) << "the log needs no host path";
}

TEST_F(BoundaryTest, NoFolderForTheLogStillLoadsWithLinesToTheDebuggerOutput) {
    // A regular file in the middle of the path makes creating the folder fail whatever rights the
    // test runs with, which a write-protected folder would not do for root.
    std::ofstream(dir_ / "blocker") << "a file where the folder would be";
    setEnvironment("HALCYD_LOG_DIR", (dir_ / "blocker" / "log").c_str());
    // Emptied before the load, so the check below sees only lines from here on.
    sim::clearDebugOutput();
    LoadedLibrary lib;
    ASSERT_TRUE(lib.loaded());
    EXPECT_EQ(lib.getSdkVersion(), 4103u);
    EXPECT_FALSE(sim::debugOutput().empty()); // lines go to the debugger output
}

TEST_F(BoundaryTest, CreateInterfaceCodes) {
    LoadedLibrary lib;
    ASSERT_TRUE(lib.loaded());
    lib.setLogSink(Verbose, &captureSink);

    // Without a place for the result the call is refused with no line in the log.
    EXPECT_EQ(lib.createInterface(&IID_VirtualAudioControl, nullptr), 87u);
    EXPECT_TRUE(capturedLines().empty());
    void *table = nullptr;
    EXPECT_EQ(lib.createInterface(nullptr, &table), 87u);

    // The pointer starts as a value that is not null, so finding null afterwards proves that the
    // refused call cleared it.
    table = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(lib.createInterface(&IID_StreamDataSink, &table), 160u);
    EXPECT_EQ(table, nullptr);
    // The refused id is logged as an error, in braces and capital letters.
    EXPECT_TRUE(anyLineContains("{5D7859A2-BCC0-4B02-B9D1-14A6BDB5AF1A}", Error));

    // The stream table is refused before a start.
    sim::SetLastError(0);
    table = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(lib.createInterface(&IID_VirtualAudioStream, &table), 1275u);
    EXPECT_EQ(table, nullptr);
    // The code is both returned and left as the last error.
    EXPECT_EQ(sim::GetLastError(), 1275u);

    VirtualAudioControl *a = lib.control();
    VirtualAudioControl *b = lib.control();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each call hands out a table of its own, so releasing the first must leave the second
    // working, as the format query below shows.
    EXPECT_NE(a, b);
    a->release(a);
    WAVEFORMATEXTENSIBLE fmt{};
    EXPECT_TRUE(b->getStreamFormat(&fmt));
    // getSdkVersion logs a line itself; once that has come through, the lines queued before it
    // have too, and clearing removes them all.
    ASSERT_TRUE(awaitLinesBefore(lib.getSdkVersion));
    clearCaptured();
    // A null argument is accepted: it logs one debug line and leaves b alive, to be released
    // properly further down.
    b->release(nullptr);
    ASSERT_TRUE(awaitLinesBefore(lib.getSdkVersion));
    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 2u) << "the release's line, then the version's";
    EXPECT_EQ(lines[0].level, Debug);
    b->release(b);
    // The sink is taken off before the library is unloaded at the end of the scope.
    lib.setLogSink(Info, nullptr);
}

TEST_F(BoundaryTest, StreamFormatSlotsFillIdenticalStructures) {
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    WAVEFORMATEXTENSIBLE a, b;
    // The two structures start with different bytes, so a byte that either call leaves unwritten
    // shows up in the comparison.
    std::memset(&a, 0xCD, sizeof a);
    std::memset(&b, 0x5A, sizeof b);
    ASSERT_TRUE(control->getStreamFormat(&a));
    ASSERT_TRUE(control->getStreamFormat2(&b));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(a.Format.nChannels, 2);
    EXPECT_EQ(a.Format.nSamplesPerSec, 48000u);
    // The sizes follow from each other: 2 channels of 16 bits make a block of 4 bytes, and 48000
    // blocks a second make 192000 bytes.
    EXPECT_EQ(a.Format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(a.Format.nBlockAlign, 4);
    EXPECT_EQ(a.Format.wBitsPerSample, 16);
    // The bytes that follow the basic format: 2 for the valid bits, 4 for the channel mask and 16
    // for the sub-format.
    EXPECT_EQ(a.Format.cbSize, 22);
    EXPECT_EQ(a.Samples.wValidBitsPerSample, 16);
    // The bits for front left and front right, one for each of the two channels.
    EXPECT_EQ(a.dwChannelMask, 3u);
    EXPECT_TRUE(a.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);

    sim::SetLastError(0);
    EXPECT_FALSE(control->getStreamFormat(nullptr));
    EXPECT_EQ(sim::GetLastError(), 87u);
    control->release(control);
}

// Callbacks that do nothing; they fill a table's slots so that only the last one is null.
void noMic(void *, std::uint32_t, void *) {}
void noEvent(void *) {}

TEST_F(BoundaryTest, RegisterSinkAndSessionQueryRefuseBadArguments) {
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    // Complete but for the last entry: one missing callback is enough to have the whole table
    // refused.
    StreamDataSink halfStream{&noMic, nullptr};
    DeviceEventSink halfEvents{&noEvent, &noEvent, &noEvent, &noEvent, nullptr};
    struct Case {
        const GUID *iid;
        const void *table;
        DWORD error;
    } cases[] = {{nullptr, nullptr, 87},
                 {&IID_VirtualAudioControl, nullptr, 160},
                 {&IID_StreamDataSink, &halfStream, 87},
                 {&IID_DeviceEventSink, &halfEvents, 87}};
    for (const auto &c : cases) {
        sim::SetLastError(0);
        EXPECT_FALSE(control->registerSink(c.iid, c.table, nullptr));
        EXPECT_EQ(sim::GetLastError(), c.error);
    }

    std::uint32_t ids[4] = {};
    std::uint32_t count = 0;
    sim::SetLastError(0);
    EXPECT_FALSE(control->getSessionProcessIds(0, ids, nullptr));
    EXPECT_EQ(sim::GetLastError(), 87u);
    sim::SetLastError(0);
    // count is 0 here, which is refused like a null pointer.
    EXPECT_FALSE(control->getSessionProcessIds(0, ids, &count));
    EXPECT_EQ(sim::GetLastError(), 87u);
    // Without a started manager the query itself fails.
    count = 4;
    sim::SetLastError(0);
    // Now the arguments pass, and the different code shows that the call got as far as the query.
    EXPECT_FALSE(control->getSessionProcessIds(0, ids, &count));
    EXPECT_EQ(sim::GetLastError(), 1359u);
    control->release(control);
}

TEST_F(BoundaryTest, ApartmentWrapperEntersAndLeavesOnlyWhatItEntered) {
    struct Case {
        const char *name;
        sim::Apartment before;
    } cases[] = {{"none", sim::Apartment::None},
                 {"multi", sim::Apartment::MultiThreaded},
                 {"single", sim::Apartment::SingleThreaded}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An apartment belongs to a thread, so each case gets a new one. It is joined at once,
        // which keeps the references it captures valid.
        std::thread([&] {
            if (c.before != sim::Apartment::None) {
                sim::CoInitializeEx(nullptr, c.before == sim::Apartment::SingleThreaded ? COINIT_APARTMENTTHREADED
                                                                                        : COINIT_MULTITHREADED);
            }
            int depth = sim::apartmentDepth();
            {
                boundary::ComApartment com;
                EXPECT_TRUE(com.entered());
                // S_FALSE still counts as an entry that has to be undone, while RPC_E_CHANGED_MODE
                // means nothing was entered and nothing may be undone. entered() is true for all
                // three, as the thread has an apartment to work in either way.
                EXPECT_EQ(com.result(), c.before == sim::Apartment::None            ? S_OK
                                        : c.before == sim::Apartment::MultiThreaded ? S_FALSE
                                                                                    : RPC_E_CHANGED_MODE);
            }
            // A slot runs and the thread's own apartment is as it was.
            EXPECT_EQ(boundary::checkReady(), kErrGeneral);
            EXPECT_EQ(sim::currentApartment(), c.before);
            // The kind of apartment alone would not show an entry left open on top of the thread's
            // own; the depth would be one higher.
            EXPECT_EQ(sim::apartmentDepth(), depth);
        }).join();
    }

    // With no apartment to be had, the calls report failure in their own form: an error code, or
    // false.
    sim::setCoInitializeResult(E_OUTOFMEMORY);
    clearCaptured();
    EXPECT_EQ(boundary::start(), kErrGeneral);
    EXPECT_EQ(boundary::checkReady(), kErrGeneral);
    EXPECT_FALSE(boundary::isVirtualSpeakerDefault());
    EXPECT_FALSE(boundary::readDriverFlag11());
    EXPECT_FALSE(boundary::isVirtualAudioIdle());
    // Put back so that later entries succeed again.
    sim::setCoInitializeResult(S_OK);
}

TEST(ManagerRecord, ConcurrentFirstCallsShareOneManager) {
    std::array<VirtualAudioManager *, 2> seen{};
    std::atomic<int> ready{0};
    std::thread a([&] {
        ++ready;
        // Each thread spins until both have arrived, so that their first calls overlap; otherwise
        // one could be done before the other starts.
        while (ready < 2) {
        }
        // Each thread writes its own element, and the joins come before the comparison, so no lock
        // is needed.
        seen[0] = &VirtualAudioManager::instance();
    });
    std::thread b([&] {
        ++ready;
        while (ready < 2) {
        }
        seen[1] = &VirtualAudioManager::instance();
    });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(ManagerRecord, IdentityNeedsAllFourStrings) {
    // Rounds 0 to 3 each clear one string, and round 4 leaves all of them. In round 2, for
    // example, the speaker's endpoint id is empty and the manager must report no identity.
    for (int missing = 0; missing < 5; ++missing) {
        // A new manager each time, so that nothing stored in an earlier round can satisfy the
        // check.
        VirtualAudioManager m;
        EndpointIdentity id{u"mic", u"\\\\?\\mic", u"spk", u"\\\\?\\spk"};
        std::u16string *fields[] = {&id.microphoneEndpointId, &id.microphoneFilterPath, &id.speakerEndpointId,
                                    &id.speakerFilterPath};
        if (missing < 4) {
            fields[missing]->clear();
        }
        m.storeEndpointIds(id);
        EXPECT_EQ(m.hasEndpointIds(), missing == 4) << missing;
    }
}

} // namespace
} // namespace halcyd::test
