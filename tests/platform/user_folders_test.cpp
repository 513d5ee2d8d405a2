#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/autostart_entry.h"
#include "platform/display_probe.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/test_in_own_process.h"
#include "support/x_client.h"
#include "support/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

// Sets (or, with nullptr, unsets) one variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

QUILLON_TEST_IN_ITS_OWN_PROCESS(UserFolders, BaseFoldersFollowTheVariablesAndFallBackBelowHome) {
    const fs::path home = quillon::test::makeTempDir("home");
    ScopedEnv h("HOME", home.c_str());
    struct Case {
        const char *value;
        fs::path state, cache, config;
    };
    for (const Case &c : {Case{nullptr, home / ".local/state", home / ".cache", home / ".config"},
                          Case{"", home / ".local/state", home / ".cache", home / ".config"},
                          // A relative value is no base folder: ignored.
                          Case{"relative/dir", home / ".local/state", home / ".cache", home / ".config"},
                          Case{"/x/y", "/x/y", "/x/y", "/x/y"}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv s("XDG_STATE_HOME", c.value);
        ScopedEnv k("XDG_CACHE_HOME", c.value);
        ScopedEnv f("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ(platform::xdgStateHome(), c.state);
        EXPECT_EQ(platform::xdgCacheHome(), c.cache);
        EXPECT_EQ(platform::xdgConfigHome(), c.config);
    }
    {
        ScopedEnv dirs("XDG_CONFIG_DIRS", nullptr);
        EXPECT_EQ(platform::xdgConfigDirs(), std::vector<fs::path>{"/etc/xdg"});
    }
    ScopedEnv dirs("XDG_CONFIG_DIRS", "/a:relative::/b/c");
    EXPECT_EQ(platform::xdgConfigDirs(), (std::vector<fs::path>{"/a", "/b/c"}));
}

QUILLON_TEST_IN_ITS_OWN_PROCESS(UserFolders, StateAndCacheArePrivateAndStagingIsPerSysroot) {
    const fs::path state = platform::userStateFolder();
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state, platform::xdgStateHome() / "quillon");
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::userCacheFolder(), platform::xdgCacheHome() / "quillon");

    // Two sysroots of one person get two staging folders, each the same every time.
    const fs::path first = platform::sysrootStateFolder();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.parent_path(), state);
    EXPECT_EQ(platform::sysrootStateFolder(), first);
    const fs::path other = quillon::test::makeTempDir("other-sysroot");
    {
        ScopedEnv sysroot("QUILLON_SYSROOT", other.c_str());
        const fs::path second = platform::sysrootStateFolder();
        EXPECT_NE(second, first);
        EXPECT_EQ(second.filename().string().rfind("other-sysroot-", 0), 0u) << second;
    }
    // Nothing of it lies beside the program.
    EXPECT_NE(first.string().rfind(platform::executableFolder().string(), 0), 0u);

    // A state home that cannot be made gives no folder rather than a wrong one.
    const fs::path blocker = quillon::test::makeTempDir("blocked") / "file";
    std::ofstream(blocker) << "x";
    ScopedEnv s("XDG_STATE_HOME", (blocker / "state").c_str());
    EXPECT_TRUE(platform::userStateFolder().empty());
    EXPECT_TRUE(platform::sysrootStateFolder().empty());
}

mode_t modeOf(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A folder is taken as private only when it is a real folder of this user;
// one of this user that others may read is narrowed, anything else is refused
// and left as it is.
TEST(PrivateFolder, MakesChecksAndRefuses) {
    const fs::path root = quillon::test::makeTempDir("private");
    const fs::path target = root / "elsewhere";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directory_symlink(target, root / "link");
    std::ofstream(root / "file") << "x";
    fs::create_directory(root / "open");
    ::chmod((root / "open").c_str(), 0777);
    fs::create_directory(root / "foreign");
    ::chmod((root / "foreign").c_str(), 0755);
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::chown((root / "foreign").c_str(), 65534, 65534), 0);
    }
    struct Case {
        fs::path path;
        bool taken;
        const char *reason;
    };
    const Case cases[] = {
        {root / "new" / "deeper" / "folder", true, ""},
        {root / "open", true, ""},
        {root / "link", false, "symbolic link"},
        {root / "file", false, "not a folder"},
        {"relative/folder", false, "not an absolute path"},
        {root / "file" / "below", false, "cannot create"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string reason;
        EXPECT_EQ(platform::privateFolder(c.path, &reason), c.taken) << reason;
        if (c.taken) {
            EXPECT_EQ(modeOf(c.path), 0700u);
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
    // The missing folders above a new one are private too; the link's target is untouched.
    EXPECT_EQ(modeOf(root / "new"), 0700u);
    EXPECT_EQ(modeOf(root / "new" / "deeper"), 0700u);
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_FALSE(fs::exists("relative"));
    if (!root_user) {
        GTEST_SKIP() << "a folder of another user needs root to make";
    }
    std::string reason;
    EXPECT_FALSE(platform::privateFolder(root / "foreign", &reason));
    EXPECT_NE(reason.find("user 65534 owns it"), std::string::npos) << reason;
    EXPECT_EQ(modeOf(root / "foreign"), 0755u);
}

// The program's state folder and the folders below it: a link in the state
// folder's place gives no folder (and says so), a folder an earlier version
// left open is made private again.
TEST(UserFolders, StateFolderIsRefusedWhenLinkedAndNarrowedWhenOpen) {
    const fs::path state = platform::xdgStateHome() / "quillon";
    const fs::path elsewhere = quillon::test::makeTempDir("elsewhere");
    fs::create_directories(state.parent_path());
    fs::create_directory_symlink(elsewhere, state);
    {
        quillon::test::LogCapture log;
        EXPECT_TRUE(platform::userStateFolder().empty());
        EXPECT_TRUE(platform::privateFolderBelow(platform::userStateFolder(), "log").empty());
        EXPECT_NE(log.text().find(state.string() + " refused: it is a symbolic link"), std::string::npos) << log.text();
    }
    EXPECT_FALSE(fs::exists(elsewhere / "log"));
    fs::remove(state);
    fs::create_directories(state / "log" / "client");
    for (const fs::path &folder : {state, state / "log", state / "log" / "client"}) {
        ::chmod(folder.c_str(), 0755);
    }
    const fs::path client = platform::privateFolderBelow(platform::userStateFolder(), fs::path("log") / "client");
    EXPECT_EQ(client, state / "log" / "client");
    for (const fs::path &folder : {state, state / "log", state / "log" / "client"}) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    // A relative part that would climb out is refused.
    EXPECT_TRUE(platform::privateFolderBelow(state, fs::path("..") / "out").empty());
}

// Without a home folder (no $HOME, no entry in the user database) and no XDG
// variable, there is no state, cache or configuration folder: never one in a
// folder every user shares.
QUILLON_TEST_IN_ITS_OWN_PROCESS(UserFolders, NoHomeGivesNoFolders) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running as a user without a home needs root";
    }
    uid_t homeless = 54321;
    while (::getpwuid(homeless)) {
        ++homeless;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Checks in the child, reported as a bit each in the exit status.
        int failed = 0;
        if (::setgid(homeless) != 0 || ::setuid(homeless) != 0) {
            ::_exit(0x80);
        }
        for (const char *name : {"HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            ::unsetenv(name);
        }
        if (!platform::xdgStateHome().empty() || !platform::xdgConfigHome().empty()) {
            failed |= 1;
        }
        if (!platform::userStateFolder().empty() || !platform::userCacheFolder().empty() ||
            !platform::sysrootStateFolder().empty()) {
            failed |= 2;
        }
        for (const fs::path &folder : platform::deploymentFolders()) {
            if (!folder.is_absolute()) {
                failed |= 4;
            }
        }
        std::string error;
        if (!platform::autostart::entryPath("QuillonLite").empty() ||
            platform::autostart::write("QuillonLite", "QuillonLite", "/usr/bin/prog", {}, error)) {
            failed |= 8;
        }
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: base folders, 2: program folders, 4: a relative deployment folder, "
                                         "8: an autostart entry, 0x80: no user switch";
}

QUILLON_TEST_IN_ITS_OWN_PROCESS(UserFolders, DeploymentFilesComeFromConfigurationThenInstallThenBesideTheProgram) {
    const fs::path config = platform::xdgConfigHome() / "quillon";
    const fs::path machine = quillon::test::makeTempDir("etc-xdg");
    ScopedEnv dirs("XDG_CONFIG_DIRS", machine.c_str());
    const auto folders = platform::deploymentFolders();
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0], config);
    EXPECT_EQ(folders[1], machine / "quillon");
    EXPECT_EQ(folders[2], platform::executableFolder().parent_path() / "share" / "quillon");
    EXPECT_EQ(folders[3], platform::executableFolder());

    const char *name = "txt/deployment-lookup-test.json";
    EXPECT_FALSE(platform::deploymentFolderFor(name));
    EXPECT_EQ(platform::deploymentFile(name), platform::executableFolder() / name);
    for (const fs::path &folder : {machine / "quillon", config}) {
        fs::create_directories(folder / "txt");
        std::ofstream(folder / name) << "{}";
        EXPECT_EQ(platform::deploymentFile(name), folder / name);
    }
    // A folder in a file's place is no file.
    fs::remove(config / name);
    fs::create_directories(config / name);
    EXPECT_EQ(platform::deploymentFile(name), machine / "quillon" / name);
}

QUILLON_TEST_IN_ITS_OWN_PROCESS(DisplayProbe, ReachableOnlyWithAWindowSystemQtCanUse) {
    struct Case {
        const char *qpa;
        const char *display;
        const char *wayland;
        bool reachable;
        const char *why;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false, "no display: DISPLAY is not set"},
        {"", "", nullptr, false, "no display: DISPLAY is not set"},
        {"xcb", ":987654", nullptr, false, "no display: cannot open the X display \":987654\""},
        {"wayland", nullptr, nullptr, false, "no display: WAYLAND_DISPLAY is not set"},
        {"wayland", nullptr, "wayland-0", true, ""},
        {"offscreen", nullptr, nullptr, true, ""},
        {"minimal:option=1", nullptr, nullptr, true, ""},
        // The first reason is the one given; a later platform may still draw.
        {"wayland;xcb", nullptr, nullptr, false, "no display: WAYLAND_DISPLAY is not set"},
        {"xcb;offscreen", nullptr, nullptr, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.qpa ? c.qpa : "(unset)") + " " + (c.display ? c.display : "-"));
        ScopedEnv qpa("QT_QPA_PLATFORM", c.qpa);
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        std::string why;
        platform::DisplayHold hold;
        EXPECT_EQ(platform::windowSystemReachable(why, hold), c.reachable);
        EXPECT_FALSE(hold.holds()); // none of these opens an X connection
        if (!c.reachable) {
            EXPECT_EQ(why, c.why);
        }
    }
}

// An X server resets when its last client leaves, and refuses connections
// while it does. The probe keeps its connection until the program's toolkit
// has its own, so that the toolkit's connection, made at once, finds the
// display there; and a probe that comes while the display resets (the last
// program has just ended) waits for it instead of reporting no display.
QUILLON_TEST_IN_ITS_OWN_PROCESS(DisplayProbe, TheDisplayIsStillThereForTheConnectionThatFollowsTheProbe) {
    quillon::test::XvfbDisplay x(quillon::test::XvfbDisplay::Reset::WhenLastClientLeaves);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ScopedEnv qpa("QT_QPA_PLATFORM", "xcb");
    ScopedEnv display("DISPLAY", x.display().c_str());
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        std::string why;
        platform::DisplayHold hold;
        ASSERT_TRUE(platform::windowSystemReachable(why, hold)) << why;
        EXPECT_TRUE(hold.holds());
        {
            // What Qt does next: its own connection, at once.
            quillon::test::XClient toolkit(x.display());
            EXPECT_TRUE(toolkit.connected());
            hold.release();
            EXPECT_FALSE(hold.holds());
        }
        // The toolkit's connection was the last: the display resets now, as
        // it does when a program ends, and the next round's probe meets that.
    }
}

} // namespace
