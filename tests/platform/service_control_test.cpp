/*
 * Exercises the service manager and the shell-open calls against a sysroot, where a registration
 * is a JSON file under services/. A service is registered first, then either served by this
 * process, by opening a ServiceControlHandler, or spawned with start(); the tests follow its state
 * from Stopped to StartPending or Running and back. Others check how a command line is split,
 * where a service's output goes, and which modes and owners a registration may have for start()
 * and queryConfig() to accept it. Registrations live on disk, so the tests use different service
 * names.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/processes.h"
#include "platform/service_control.h"
#include "platform/shell_open.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace se = platform::service_error;
using platform::ServiceState;

namespace {

platform::ServiceControlManager &scm() {
    return platform::serviceControlManager();
}

// The query's result is dropped, so for a name that is not registered this gives whatever state
// queryStatus leaves in the status; callers here ask only about registered names.
ServiceState stateOf(const std::string &name) {
    platform::ServiceStatus status;
    scm().queryStatus(name, &status);
    return status.state;
}

} // namespace

TEST(ServiceControlTest, RegistrationQueryAndControlCodesThroughTheHandler) {
    platform::ServiceStatus status;
    EXPECT_EQ(scm().queryStatus("Svc", &status), se::kDoesNotExist);
    EXPECT_EQ(scm().control("Svc", 133), se::kDoesNotExist);
    EXPECT_NE(scm().registerService({"bad/name", "/bin/true", {}}), 0u);

    ASSERT_EQ(scm().registerService({"Svc", platform::executablePath(), {"--a", "b c"}}), 0u);
    platform::ServiceConfig config;
    ASSERT_EQ(scm().queryConfig("Svc", &config), 0u);
    EXPECT_EQ(config.arguments, (std::vector<std::string>{"--a", "b c"}));
    EXPECT_EQ(stateOf("Svc"), ServiceState::Stopped);
    EXPECT_EQ(scm().control("Svc", 133), se::kNotActive);

    // Both are declared outside the block so that they outlive the handler, whose callback writes
    // to them. The lock lets that callback run on another thread; the comparison after the block
    // needs none, as the handler is gone by then.
    std::vector<uint32_t> received;
    std::mutex mutex;
    {
        auto handler = platform::ServiceControlHandler::open("Svc", [&](uint32_t code) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(code);
            return code >= 132 && code <= 134 ? se::kSuccess : se::kCallNotImplemented;
        });
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(scm().queryStatus("Svc", &status), 0u);
        EXPECT_EQ(status.state, ServiceState::Running);
        EXPECT_EQ(status.pid, platform::processApi().currentPid());
        // A second server for the same service is refused and leaves the first running.
        uint32_t error = 0;
        EXPECT_EQ(platform::ServiceControlHandler::open("Svc", nullptr, &error), nullptr);
        EXPECT_EQ(error, se::kAlreadyRunning);
        EXPECT_EQ(stateOf("Svc"), ServiceState::Running);

        EXPECT_EQ(scm().control("Svc", 133), se::kSuccess);
        EXPECT_EQ(scm().control("Svc", 132), se::kSuccess);
        EXPECT_EQ(scm().control("Svc", 200), se::kCallNotImplemented);
        // 60 is turned down before it reaches the callback, which is why it is missing from the
        // received list below, while 200 was recorded and then declined.
        EXPECT_EQ(scm().control("Svc", 60), se::kInvalidServiceControl);
        EXPECT_EQ(scm().start("Svc"), se::kAlreadyRunning);
    }
    EXPECT_EQ(received, (std::vector<uint32_t>{133, 132, 200}));
    // Leaving the block destroyed the handler, and that alone makes the service Stopped; 134,
    // which the callback would accept, now finds no one to take it.
    EXPECT_EQ(stateOf("Svc"), ServiceState::Stopped);
    EXPECT_EQ(scm().control("Svc", 134), se::kNotActive);
}

TEST(ServiceControlTest, StartSpawnsTheRegisteredProgramAndRecordsItsProcess) {
    const auto probe = quillon::test::testBinDir() / "QuillonProbe";
    ASSERT_EQ(scm().registerService({"ProbeSvc", probe, {"sleep"}}), 0u);
    ASSERT_EQ(scm().start("ProbeSvc"), 0u);
    platform::ServiceStatus status;
    ASSERT_EQ(scm().queryStatus("ProbeSvc", &status), 0u);
    EXPECT_EQ(status.state, ServiceState::StartPending); // it never opens a handler
    ASSERT_NE(status.pid, 0u);
    EXPECT_EQ(scm().start("ProbeSvc"), se::kAlreadyRunning);
    EXPECT_EQ(scm().control("ProbeSvc", 133), se::kCannotAcceptControl);
    platform::processApi().terminate(status.pid);
    bool stopped = false;
    // The end of the process may be noticed a little after terminate() returns, so the state is
    // polled for about two seconds: 200 tries of 10 ms.
    for (int i = 0; i < 200 && !stopped; ++i) {
        stopped = stateOf("ProbeSvc") == ServiceState::Stopped;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped);

    ASSERT_EQ(scm().registerService({"Missing", "/nonexistent/program", {}}), 0u);
    EXPECT_EQ(scm().start("Missing"), platform::error::kFileNotFound);
    EXPECT_EQ(stateOf("Missing"), ServiceState::Stopped);
}

TEST(ShellOpenTest, NetStartGoesToTheServiceManagerUnlessElevationIsDeclined) {
    platform::ShellExecuteInfo info{"runas", "net.exe", "start \"NoSuchService\"", "", platform::kSwHide};
    EXPECT_EQ(platform::shellExecuteEx(info), se::kDoesNotExist);
    EXPECT_EQ(platform::getLastError(), se::kDoesNotExist);
    std::ofstream(platform::hostConfigPath()) << "[host]\nelevation = decline\n";
    EXPECT_EQ(platform::shellExecuteEx(info), se::kCancelled);
    info.verb = "open";
    EXPECT_EQ(platform::shellExecuteEx(info), se::kDoesNotExist); // only "runas" asks
    EXPECT_EQ(platform::shellExecute("", "/nonexistent/dir/prog", "", "", 1), 3);
}

TEST(ShellOpenTest, CommandLinesSplitByTheHostRules) {
    struct Row {
        std::string text;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"", {}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(a\\b "c\"d")", {R"(a\\b)", R"(c"d)"}},
        {R"(\\"x y\\")", {R"(\x y\)"}},
        {R"(\"x)", {R"("x)"}},
        {R"("a""b")", {R"(a"b)"}},
        {R"(C:\Program Files\x.exe)", {R"(C:\Program)", R"(Files\x.exe)"}},
        {R"("unterminated arg)", {"unterminated arg"}},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(platform::splitCommandLine(row.text), row.args) << row.text;
    }
}

// A service has no console: what it prints goes to its own log file in the
// person's state folder, not to the terminal of whoever started it.
TEST(ServiceControlTest, AStartedServiceWritesItsOutputToItsOwnLogFile) {
    ASSERT_EQ(scm().registerService({"ChattySvc", "/bin/sh", {"-c", "echo to-out; echo to-err >&2"}}), 0u);
    const auto log = platform::serviceLogFile("ChattySvc");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log, platform::xdgStateHome() / "quillon" / "log" / "service" / "Log" / "ChattySvc.log");
    for (int run = 1; run <= 2; ++run) {
        ASSERT_EQ(scm().start("ChattySvc"), 0u);
        std::string text;
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(log);
            text.assign(std::istreambuf_iterator<char>(in), {});
            // Each run adds 14 bytes, two lines of 7 with their newlines, so run 1 waits for 14
            // and run 2 for 28. Waiting for Stopped as well keeps the next start() from being
            // answered with kAlreadyRunning.
            if (text.size() >= static_cast<size_t>(run) * 14 && stateOf("ChattySvc") == ServiceState::Stopped) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Appended, run after run.
        std::string expected;
        for (int i = 0; i < run; ++i) {
            expected += "to-out\nto-err\n";
        }
        EXPECT_EQ(text, expected);
    }
    EXPECT_TRUE(platform::serviceLogFile("bad/name").empty());
}

// What the program registers passes its own check whatever the umask the
// person runs under: with umask 002 (user-private groups) or 000 it is not
// left writable by group or others, and a registration written again over one
// that was is narrowed too.
TEST(ServiceControlTest, ARegistrationWrittenUnderAnyUmaskIsTakenAsItsOwn) {
    const platform::ServiceConfig config{"Umasked", "/bin/true", {"--flag"}};
    const std::filesystem::path file = platform::sysrootFile("services/Umasked.json");
    for (const mode_t mask : {022, 002, 000, 077}) {
        // A umask acts only when a file is created. The second pass therefore widens the existing
        // file to 0666 first, and fails if writing over it keeps that mode.
        for (const bool again : {false, true}) {
            if (!again) {
                std::filesystem::remove(file);
            } else {
                ::chmod(file.c_str(), 0666);
            }
            // The umask belongs to the whole process, so it is put back before the first assertion
            // that could leave the test.
            const mode_t old = ::umask(mask);
            const uint32_t registered = scm().registerService(config);
            ::umask(old);
            ASSERT_EQ(registered, 0u) << std::oct << mask;
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << "umask " << mask << " mode " << st.st_mode;
            platform::ServiceConfig read;
            quillon::test::LogCapture log;
            EXPECT_EQ(scm().queryConfig("Umasked", &read), 0u) << std::oct << "umask " << mask << "\n" << log.text();
            EXPECT_EQ(read.executable, config.executable);
            EXPECT_EQ(read.arguments, config.arguments);
        }
    }
    EXPECT_EQ(scm().deleteService("Umasked"), 0u);
}

// What a registration names runs as this user, so only a registration this
// user wrote is started: one that others can write (or that is a link, which
// whoever owns it can point anywhere) starts nothing and says why.
TEST(ServiceControlTest, RegistrationOthersCouldHaveWrittenStartsNothing) {
    const std::filesystem::path marker = quillon::test::makeTempDir("planted") / "ran";
    const platform::ServiceConfig planted{"Planted", "/bin/sh", {"-c", "touch '" + marker.string() + "'"}};
    const std::filesystem::path file = platform::sysrootFile("services/Planted.json");
    const std::filesystem::path copy = quillon::test::makeTempDir("planted-copy") / "Planted.json";
    const bool root = ::geteuid() == 0;
    // A refusal is logged once until another one comes: no two rows in a row give the same reason.
    const struct {
        const char *what;
        // Runs once the registration is written and changes it in one way. A failing ASSERT in it
        // leaves only the lambda, and the test goes on.
        std::function<void()> change;
        const char *reason;
    } cases[] = {
        {"others can write", [&] { std::filesystem::permissions(file, std::filesystem::perms::all); },
         "other users can write to it"},
        {"a link",
         [&] {
             // The link leads to a copy with the same content, so the link itself is the reason
             // for the refusal. The copy has to come before the removal, which takes its source
             // away.
             std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::remove(file);
             std::filesystem::create_symlink(copy, file);
         },
         "it is a symbolic link"},
        {"a group of others can write",
         [&] {
             // nogroup is nobody's primary group: not this user's alone.
             ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), 65534), 0);
             std::filesystem::permissions(file, std::filesystem::perms::group_write,
                                          std::filesystem::perm_options::add);
         },
         "other users can write to it"},
        {"another user's", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, "user 65534 owns it"},
    };
    for (const auto &c : cases) {
        // The skip goes by the text of the rows, so renaming one of these two means changing it
        // here too; otherwise the chown fails for an ordinary user.
        if (!root &&
            (std::string(c.what) == "another user's" || std::string(c.what) == "a group of others can write")) {
            std::printf("skipped \"%s\": needs root to give a file to another local user or group\n", c.what);
            continue;
        }
        // Starts each row without a file: the row before left it open to all, a link or given to
        // another group, and registering over that would not test this row's change alone.
        std::filesystem::remove(file);
        ASSERT_EQ(scm().registerService(planted), 0u) << c.what;
        c.change();
        quillon::test::LogCapture log;
        EXPECT_EQ(scm().start("Planted"), platform::error::kAccessDenied) << c.what;
        EXPECT_EQ(scm().queryConfig("Planted", nullptr), platform::error::kAccessDenied) << c.what;
        EXPECT_TRUE(log.has("error", file.string() + " refused: " + c.reason)) << c.what << "\n" << log.text();
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused registration started its program";

    // The same registration as this user wrote it starts.
    std::filesystem::remove(file);
    // This run shows that the command does create the marker, without which its absence above
    // would prove nothing.
    ASSERT_EQ(scm().registerService(planted), 0u);
    ASSERT_EQ(scm().start("Planted"), 0u);
    // start() does not wait for the program to finish, so the marker is given up to 30 seconds:
    // 3000 tries of 10 ms.
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
}
