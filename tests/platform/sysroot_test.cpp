#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/host_desktop.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;

TEST(Sysroot, FollowsTheEnvironmentAndFallsBackToHome) {
    EXPECT_EQ(platform::sysrootPath(), quillon::test::currentSysroot());
    const std::string saved = std::getenv("QUILLON_SYSROOT");
    unsetenv("QUILLON_SYSROOT");
    const fs::path fallback = platform::sysrootPath();
    setenv("QUILLON_SYSROOT", saved.c_str(), 1);
    EXPECT_EQ(fallback, fs::path(std::getenv("HOME")) / ".local/share/quillon-sysroot");
}

TEST(Sysroot, KnownFoldersLieInsideTheSysrootAndAreCreated) {
    ASSERT_TRUE(platform::ensureSysrootFolders());
    const fs::path root = quillon::test::currentSysroot();
    const fs::path user = root / "Users" / platform::currentUserName();
    const struct {
        platform::KnownFolder folder;
        fs::path expected;
    } cases[] = {
        {platform::KnownFolder::ProgramData, root / "ProgramData"},
        {platform::KnownFolder::RoamingAppData, user / "AppData/Roaming"},
        {platform::KnownFolder::LocalAppData, user / "AppData/Local"},
        {platform::KnownFolder::Downloads, user / "Downloads"},
        {platform::KnownFolder::Temp, root / "Temp"},
        {platform::KnownFolder::System, root / "Windows/System32"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::knownFolder(c.folder), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
    }
    for (const char *sub : {"registry", "services", "run"}) {
        EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    }
    EXPECT_EQ(platform::tempPathWithSeparator(), (root / "Temp").string() + "/");
    EXPECT_EQ(platform::knownFolder(platform::KnownFolder::ProgramFolder), quillon::test::testBinDir());
}

TEST(Sysroot, RunObjectPathsAreSafeAndShortEnoughForSockets) {
    const fs::path plain = platform::runObjectPath("Global\\Some-Name.1", ".lock");
    EXPECT_EQ(plain.filename(), "Global_Some-Name.1.lock");
    EXPECT_EQ(plain.parent_path(), quillon::test::currentSysroot() / "run");

    const fs::path traversal = platform::runObjectPath("../../etc/x", ".sock");
    EXPECT_EQ(traversal.parent_path(), quillon::test::currentSysroot() / "run");
    EXPECT_EQ(platform::runObjectPath("..", ".sock").parent_path(), quillon::test::currentSysroot() / "run");

    const std::string longName(300, 'n');
    const fs::path hashed = platform::runObjectPath(longName, ".sock");
    EXPECT_LE(hashed.string().size(), 107u);
    EXPECT_EQ(hashed, platform::runObjectPath(longName, ".sock"));
    EXPECT_NE(hashed, platform::runObjectPath(longName + "x", ".sock"));
}

namespace {

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
public:
    void set(const char *name, const char *value) {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

// Without $HOME the default sysroot lies in the home folder that the user
// database gives, never in a shared folder such as /tmp; it is made as this
// user's private folder, and a link in its place is refused.
TEST(Sysroot, DefaultSysrootIsTheUsersOwnPrivateFolderEvenWithoutHome) {
    EnvScope env;
    env.set("QUILLON_SYSROOT", nullptr);
    env.set("HOME", nullptr);
    const fs::path fromDatabase = platform::sysrootPath();
    EXPECT_EQ(fromDatabase, platform::homeFolder() / ".local/share/quillon-sysroot");
    EXPECT_FALSE(platform::homeFolder().empty());
    EXPECT_NE(fromDatabase.string().rfind("/tmp", 0), 0u) << fromDatabase;

    const fs::path home = quillon::test::currentSysroot() / "home";
    const fs::path root = home / ".local/share/quillon-sysroot";
    env.set("HOME", home.c_str());
    ASSERT_EQ(platform::sysrootPath(), root);
    ASSERT_TRUE(platform::ensureSysrootFolders());
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
    EXPECT_EQ(platform::knownFolder(platform::KnownFolder::Temp), root / "Temp");

    fs::remove_all(root);
    fs::create_directories(home / "elsewhere");
    fs::create_directory_symlink(home / "elsewhere", root);
    EXPECT_FALSE(platform::ensureSysrootFolders()) << "a link in the sysroot's place";
    EXPECT_TRUE(platform::knownFolder(platform::KnownFolder::Temp).empty());
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
}

// A user with neither $HOME nor an entry in the user database has no sysroot:
// every path below it is empty and every folder request fails, and nothing
// is written to /tmp or beside the working folder. Run in a child that takes
// on such a user (which needs root).
TEST(Sysroot, NoHomeAtAllGivesNoSysrootAndWritesNothing) {
    constexpr uid_t kUnlisted = 64999;
    if (::geteuid() != 0 || ::getpwuid(kUnlisted) != nullptr) {
        GTEST_SKIP() << "needs root and a user id without an entry";
    }
    const fs::path work = quillon::test::currentSysroot() / "work";
    fs::create_directories(work);
    fs::permissions(work, fs::perms::all); // a relative write would land here
    fs::permissions(quillon::test::currentSysroot(), fs::perms::owner_all | fs::perms::others_exec);
    const bool tmpHadIt = fs::exists("/tmp/.local/share/quillon-sysroot");
    EXPECT_EXIT(
        {
            unsetenv("QUILLON_SYSROOT");
            unsetenv("HOME");
            if (::chdir(work.c_str()) != 0 || ::setgid(kUnlisted) != 0 || ::setuid(kUnlisted) != 0) {
                std::_Exit(2);
            }
            int failed = 0;
            failed |= platform::sysrootPath().empty() ? 0 : 4;
            failed |= platform::ensureSysrootFolders() ? 8 : 0;
            failed |= platform::knownFolder(platform::KnownFolder::Temp).empty() ? 0 : 16;
            failed |= platform::knownFolder(platform::KnownFolder::RoamingAppData).empty() ? 0 : 32;
            failed |= platform::tempPathWithSeparator().empty() ? 0 : 64;
            failed |= platform::runObjectPath("Global\\x", ".lock").empty() ? 0 : 128;
            failed |= platform::hostConfigPath().empty() ? 0 : 256;
            failed |= platform::sysrootFile("registry").empty() ? 0 : 512;
            std::fprintf(stderr, "failed checks: %d\n", failed);
            std::_Exit(failed == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_empty(work)) << "nothing beside the working folder";
    EXPECT_EQ(fs::exists("/tmp/.local/share/quillon-sysroot"), tmpHadIt) << "nothing in /tmp";
}

TEST(Sysroot, DownloadsGoWhereThePersonLooksAndTestsNameTheirs) {
    const fs::path root = quillon::test::currentSysroot();
    const fs::path simulated = root / "Users" / platform::currentUserName() / "Downloads";
    // A desktop whose XDG user dirs name a download folder of their own.
    const fs::path home = root / "home";
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
    EnvScope env;
    env.set("HOME", home.c_str());
    env.set("XDG_CONFIG_HOME", (home / ".config").c_str());
    env.set("WAYLAND_DISPLAY", nullptr);

    const struct {
        const char *display, *qpa, *hostIni;
        fs::path expected;
    } cases[] = {
        {":5", "xcb", nullptr, home / "Incoming"},              // a person's X11 desktop
        {":5", nullptr, nullptr, home / "Incoming"},            // Qt's default platform there
        {":5", "offscreen", nullptr, simulated},                // the tests' and headless runs' setting
        {nullptr, nullptr, nullptr, simulated},                 // no display at all
        {":5", "xcb", "downloads=got\n", root / "got"},         // the sysroot names it, relative
        {nullptr, "offscreen", "absolute", root / "elsewhere"}, // or absolute
    };
    for (const auto &c : cases) {
        env.set("DISPLAY", c.display);
        env.set("QT_QPA_PLATFORM", c.qpa);
        fs::remove(platform::hostConfigPath());
        if (c.hostIni) {
            const std::string line = std::string(c.hostIni) == "absolute" ? "downloads=" + c.expected.string() + "\n"
                                                                          : std::string(c.hostIni);
            std::ofstream(platform::hostConfigPath()) << "[host]\n" << line;
        }
        const fs::path &expected = c.expected;
        EXPECT_EQ(platform::knownFolder(platform::KnownFolder::Downloads), expected)
            << (c.display ? c.display : "-") << " " << (c.qpa ? c.qpa : "-");
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

// One decision says whether this is a person's desktop, which clipboard the
// process uses and whether the peer's files are offered.
TEST(HostDesktop, TheDisplayDecidesTheClipboardAndThePeersFiles) {
    EnvScope env;
    const struct {
        const char *display, *wayland, *qpa;
        bool persons;
        std::string x11; // the X display whose selection is the clipboard; empty: emulated
    } cases[] = {
        {":5", nullptr, "xcb", true, ":5"},          {":5", nullptr, nullptr, true, ":5"}, // Qt's default platform
        {":5", "wayland-0", "wayland", true, ":5"},  // XWayland beside the compositor
        {nullptr, "wayland-0", nullptr, true, ""},   // a compositor without XWayland
        {":5", nullptr, "offscreen", false, ""},     // the tests' and headless runs' setting
        {":5", nullptr, "offscreen:x=1", false, ""}, // with options
        {"", nullptr, nullptr, false, ""},           {nullptr, nullptr, nullptr, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-") + " " +
                     (c.qpa ? c.qpa : "-"));
        env.set("DISPLAY", c.display);
        env.set("WAYLAND_DISPLAY", c.wayland);
        env.set("QT_QPA_PLATFORM", c.qpa);
        const platform::HostDesktop host = platform::decideHostDesktop();
        EXPECT_EQ(c.persons, host.personsDesktop);
        EXPECT_EQ(c.x11, host.x11Display);
        EXPECT_EQ(c.x11.empty() ? platform::ClipboardBackend::Emulated : platform::ClipboardBackend::X11Selection,
                  host.clipboard);
        EXPECT_EQ(!c.x11.empty(), host.peerFiles);
    }
}

namespace {

// A listening-free Unix socket at the path, as a bus daemon leaves one.
bool makeSocketAt(const fs::path &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound;
}

} // namespace

// Whether the session has a bus, found without starting one: an address names
// one, or the user's own bus socket lies in the runtime folder (where the D-Bus
// library looks before it would autolaunch a bus).
TEST(HostDesktop, ASessionBusIsAnAddressOrTheUsersSocketInTheRuntimeFolder) {
    const fs::path root = quillon::test::makeTempDir("runtime-folders");
    const fs::path withSocket = root / "with-socket";
    const fs::path linked = root / "linked";
    const fs::path withFile = root / "with-file";
    const fs::path foreign = root / "foreign";
    const fs::path empty = root / "empty";
    for (const fs::path &folder : {withSocket, linked, withFile, foreign, empty}) {
        fs::create_directories(folder);
    }
    ASSERT_TRUE(makeSocketAt(withSocket / "bus"));
    fs::create_symlink(withSocket / "bus", linked / "bus");
    std::ofstream(withFile / "bus") << "not a socket";
    ASSERT_TRUE(makeSocketAt(foreign / "bus"));
    // Another user's socket is no bus of this one's (the D-Bus library skips it).
    const bool foreignOwned = ::chown((foreign / "bus").c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0;

    EnvScope env;
    const struct {
        const char *address;
        fs::path runtime; // empty: XDG_RUNTIME_DIR unset
        bool bus;
        const char *why; // text the reason holds when there is none
    } cases[] = {
        {"unix:path=/run/user/1000/bus", {}, true, ""},
        {"unix:path=/nowhere", empty, true, ""}, // named: whether it answers is for the D-Bus library
        {nullptr, withSocket, true, ""},
        {"", withSocket, true, ""}, // an empty address counts as none
        {nullptr, linked, true, ""},
        {nullptr, {}, false, "XDG_RUNTIME_DIR unset"},
        {nullptr, empty, false, "no bus socket of this user at "},
        {nullptr, withFile, false, "no bus socket of this user at "},
        {nullptr, foreignOwned ? foreign : empty, false, "no bus socket of this user at "},
        // What the start-up sets when there is none stays none for later decisions.
        {"disabled:", withSocket, false, "the bus address is disabled:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address ? c.address : "-") + " " + c.runtime.string());
        env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
        env.set("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
        const platform::HostDesktop host = platform::decideHostDesktop();
        EXPECT_EQ(c.bus, host.sessionBus);
        EXPECT_NE(host.noSessionBusReason.find(c.why), std::string::npos) << host.noSessionBusReason;
        EXPECT_EQ(c.bus, host.noSessionBusReason.empty());
    }
}

// The start-up's decision keeps a session with a bus as it is, and gives a
// process without one an address that refuses at once instead of the
// autolaunch. Each case in a process of its own: the decision is made once.
TEST(HostDesktop, TheStartUpRefusesTheBusAddressOnlyWhenThereIsNoBus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *address;
        const char *expected;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
        {nullptr, "disabled:"},
        {"", "disabled:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address ? c.address : "-");
        EXPECT_EXIT(
            {
                c.address ? setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
                unsetenv("XDG_RUNTIME_DIR");
                platform::decideHostAtStartUp();
                const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
                const bool bus = platform::hostDesktop().sessionBus;
                std::fprintf(stderr, "address %s, bus %d\n", address ? address : "-", bus ? 1 : 0);
                std::_Exit(address && std::string(address) == c.expected &&
                                   bus == (std::string(c.expected) != "disabled:")
                               ? 0
                               : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
