#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/display_probe.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/temp_sysroot.h"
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

TEST(UserFolders, BaseFoldersFollowTheVariablesAndFallBackBelowHome) {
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

TEST(UserFolders, StateAndCacheArePrivateAndStagingIsPerSysroot) {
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

TEST(UserFolders, DeploymentFilesComeFromConfigurationThenInstallThenBesideTheProgram) {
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

TEST(DisplayProbe, ReachableOnlyWithAWindowSystemQtCanUse) {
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
TEST(DisplayProbe, TheDisplayIsStillThereForTheConnectionThatFollowsTheProbe) {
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
