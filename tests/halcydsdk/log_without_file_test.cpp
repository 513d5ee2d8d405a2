// A log line never takes a lock that the code writing it may hold, whatever
// the logger's state: without a log file (its folder refused or not to be
// made) the lines go to the debugger output, also those of a sound server
// that answers the simulated system from under the system's own lock. Start
// then runs as it runs with a file, on the simulated system and on a private
// sound server, and the library's folders may be reached through the user's
// own links.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "halcydsdk/boundary.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"
#include "sim_fixture.h"
#include "support/private_pulse_server.h"
#include "unreachable_hardware.h"

namespace halcyd::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far above what any start here takes; only a hang reaches it.
constexpr auto kHangBound = 30s;

std::string textOfFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string filesIn(const fs::path &folder) {
    std::string all;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        all += textOfFile(it->path());
    }
    return all;
}

// Runs `call` on a thread of its own. One that has not returned within the
// bound hangs: the test cannot join that thread nor leave it behind, so it
// says so and ends the process.
void returnsWithinBound(const std::function<void()> &call) {
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread caller([&] {
        call();
        done.set_value();
    });
    if (returned.wait_for(kHangBound) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the call has not returned within %lld s: it hangs\n", testName().c_str(),
                     static_cast<long long>(kHangBound.count()));
        std::fflush(stderr);
        std::abort();
    }
    caller.join();
}

// Hardware that logs while the system asks it for its devices, as a sound
// server does when it connects, and then cannot be reached. Its second line
// comes from a logger made there, as the process's first line makes one.
class LoggingHardware : public UnreachableHardware {
public:
    bool snapshot(sim::HardwareSnapshot &) override {
        ++asked;
        HLOG(Info, "hardware: asked for its devices");
        SdkLogger made;
        made.log(Info, LogSite{__FILE__, __LINE__}, "hardware: a line of a logger made here");
        return false;
    }

    std::atomic<int> asked{0};
};

class LogWithoutFile : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        applyConfig();
        sim::clearDebugOutput();
    }
};

// The process's logger with and without its file; the hardware's lines reach
// it from under the system's lock either way, and start returns.
TEST_F(LogWithoutFile, StartReturnsWhenTheHardwareLogsUnderTheSystemsLock) {
    struct Case {
        const char *name;
        bool file;
    };
    for (const Case &c : {Case{"no log file", false}, Case{"a log file", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / (c.file ? "logs" : "no-logs");
        if (c.file) {
            SdkLogger::instance().open(fromUtf8(folder.string()).c_str());
            ASSERT_TRUE(SdkLogger::instance().fileOpen());
        }
        ASSERT_EQ(SdkLogger::instance().exchangeSink(nullptr), nullptr);
        LoggingHardware hardware;
        sim::useAudioHardware(&hardware);
        std::uint32_t code = 0;
        returnsWithinBound([&] { code = boundary::start(); });
        sim::useAudioHardware(nullptr);
        SdkLogger::instance().shutdown();

        EXPECT_EQ(code, kErrGeneral) << "the device list of unreachable hardware cannot be read";
        EXPECT_GT(hardware.asked.load(), 0);
        std::string debugOutput;
        for (const auto &line : sim::debugOutput()) {
            debugOutput += toUtf8(line);
        }
        const std::string written = c.file ? filesIn(folder) : debugOutput;
        EXPECT_NE(written.find("hardware: asked for its devices"), std::string::npos) << written;
        EXPECT_NE(debugOutput.find("hardware: a line of a logger made here"), std::string::npos) << debugOutput;
        sim::clearDebugOutput();
    }
}

// A host as another maker writes it, run as its own process with a fresh
// home and a private runtime folder, on each system: it loads the library,
// starts, waits for readiness, stops and releases. With the log folder
// refused it starts as with one and writes nothing there; with the state
// folder a link of the user's own, the log lies where the link leads.
class HostWithItsFolders : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_TRUE(pulse_.start()) << pulse_.log();
    }

    // The host's output and exit status, the host ended at the bound.
    std::string runHost(const std::string &environment) {
        const std::string command = "env -u HALCYD_SIM_CONFIG -u XDG_STATE_HOME -u HALCYD_LOG_DIR -u HALCYD_SYSTEM " +
                                    environment + " timeout -s KILL " + std::to_string(kHangBound.count()) + " '" +
                                    (quillon::test::testBinDir() / "halcyd_sdk_host").string() +
                                    "' start 2>&1; echo \"exit $?\"";
        std::string output;
        if (FILE *pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) {
                output += buffer;
            }
            ::pclose(pipe);
        }
        return output;
    }

    quillon::test::PrivatePulseServer pulse_;
};

TEST_F(HostWithItsFolders, StartsWithTheLogRefusedOrItsStateFolderTheUsersLink) {
    const fs::path home = dir_ / "home", dots = dir_ / "dots" / "state", runtime = dir_ / "runtime",
                   open = dir_ / "open";
    struct Case {
        const char *name;
        std::string settings; // environment beyond HOME and XDG_RUNTIME_DIR
        std::function<void()> arrange;
        fs::path log; // where the log lies; empty: nowhere
    };
    const std::vector<Case> layouts{
        {"the log folder open to all",
         "HALCYD_LOG_DIR='" + open.string() + "'",
         [&] {
             fs::create_directories(open);
             fs::permissions(open, fs::perms::all);
         },
         {}},
        {"~/.local/state the user's link", "",
         [&] {
             fs::create_directories(home / ".local");
             fs::create_directory_symlink(dots, home / ".local" / "state");
         },
         dots / "halcydsdk" / "log"},
        {"XDG_STATE_HOME the user's link", "XDG_STATE_HOME='" + (home / "state-link").string() + "'",
         [&] { fs::create_directory_symlink(dots, home / "state-link"); }, dots / "halcydsdk" / "log"},
    };
    for (const char *system : {"simulated", "sound-server"}) {
        for (const Case &c : layouts) {
            SCOPED_TRACE(std::string(system) + ": " + c.name);
            for (const fs::path &p : {home, dots.parent_path(), runtime, open}) {
                fs::remove_all(p);
            }
            for (const fs::path &p : {home, dots, runtime}) {
                fs::create_directories(p);
            }
            fs::permissions(runtime, fs::perms::owner_all);
            c.arrange();
            const std::string out = runHost("HALCYD_SYSTEM=" + std::string(system) + " HOME='" + home.string() +
                                            "' XDG_RUNTIME_DIR='" + runtime.string() + "' " + c.settings);
            EXPECT_NE(out.find("start 0x00000000 ready 0x00000000"), std::string::npos) << out;
            EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
            if (c.log.empty()) {
                EXPECT_TRUE(fs::is_empty(open)) << "nothing in the refused folder";
                EXPECT_NE(out.find("Failed to create log directory: " + open.string()), std::string::npos) << out;
            } else {
                const std::string log = filesIn(c.log);
                EXPECT_NE(log.find("library loaded into process"), std::string::npos) << log;
                EXPECT_NE(log.find("stop done"), std::string::npos) << log;
            }
        }
    }
}

} // namespace
} // namespace halcyd::test
