#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <pwd.h>
#include <unistd.h>

#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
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

using quillon::test::EnvScope;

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

namespace {

constexpr uid_t kOtherUser = 65534;

// What a refused sysroot leaves: no folder made in it, no socket or lock
// placed in it, and the reason in the log.
void expectRefused(const fs::path &root, const std::string &reasonPart, const std::string &what) {
    quillon::test::LogCapture log;
    std::string why;
    EXPECT_FALSE(platform::checkSysroot(&why)) << what;
    EXPECT_NE(why.find(reasonPart), std::string::npos) << what << ": " << why;
    EXPECT_FALSE(platform::ensureSysrootFolders()) << what;
    EXPECT_TRUE(platform::knownFolder(platform::KnownFolder::Temp).empty()) << what;
    EXPECT_TRUE(platform::runObjectPath("Global\\x", ".lock").empty()) << what;
    EXPECT_FALSE(fs::exists(root / "services")) << what;
    EXPECT_TRUE(log.has("error", root.string() + " refused: ")) << what << "\n" << log.text();
}

} // namespace

// A sysroot QUILLON_SYSROOT names holds what the program starts and the user's
// keys, as the default one does: it is taken when it is this user's folder
// that nobody else can write to or swap out, and refused otherwise.
TEST(Sysroot, NamedSysrootIsTakenOnlyWhenItIsTheUsersOwn) {
    const fs::path base = quillon::test::currentSysroot() / "named";
    EnvScope env;
    const struct {
        const char *what;
        fs::perms parentMode;       // the folder above the sysroot
        int rootMode;               // -1: missing, -2: a link to a folder of ours
        const char *refusal;        // nullptr: taken
        fs::perms expectedRootMode; // when taken
    } cases[] = {
        {"missing: made private", fs::perms::owner_all, -1, nullptr, fs::perms::owner_all},
        {"own, readable by others", fs::perms::owner_all, 0755, nullptr, static_cast<fs::perms>(0755)},
        {"group can write", fs::perms::owner_all, 0775, "other users can write to it", {}},
        {"everyone can write (sticky)", fs::perms::owner_all, 01777, "other users can write to it", {}},
        {"a link in its place", fs::perms::owner_all, -2, "symbolic link", {}},
        {"in a folder everyone can write", fs::perms::all, 0700, "above it", {}},
    };
    int i = 0;
    for (const auto &c : cases) {
        const fs::path parent = base / std::to_string(i++);
        const fs::path root = parent / "root";
        fs::create_directories(parent);
        fs::permissions(parent, c.parentMode);
        if (c.rootMode == -2) {
            fs::create_directory(parent / "real");
            fs::create_directory_symlink(parent / "real", root);
        } else if (c.rootMode >= 0) {
            fs::create_directory(root);
            fs::permissions(root, static_cast<fs::perms>(c.rootMode));
        }
        env.set("QUILLON_SYSROOT", root.c_str());
        if (c.refusal) {
            expectRefused(root, c.refusal, c.what);
            continue;
        }
        std::string why;
        EXPECT_TRUE(platform::checkSysroot(&why)) << c.what << ": " << why;
        EXPECT_TRUE(platform::ensureSysrootFolders()) << c.what;
        EXPECT_EQ(fs::status(root).permissions(), c.expectedRootMode) << c.what;
        EXPECT_EQ(platform::knownFolder(platform::KnownFolder::Temp), root / "Temp") << c.what;
    }
}

// The folder another local user made first, for instance below /tmp, is
// theirs whatever its mode; so is one below a folder of theirs, which they
// can rename away and replace. Ownership needs root to hand out.
TEST(Sysroot, NamedSysrootAnotherUserMadeIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another local user";
    }
    const fs::path base = quillon::test::currentSysroot() / "others";
    EnvScope env;
    for (const bool above : {false, true}) {
        const fs::path parent = base / (above ? "above" : "itself");
        const fs::path root = parent / "root";
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all);
        ASSERT_EQ(::chown((above ? parent : root).c_str(), kOtherUser, kOtherUser), 0);
        env.set("QUILLON_SYSROOT", root.c_str());
        expectRefused(root, "user 65534 owns", above ? "a folder above is theirs" : "the folder is theirs");
    }
}
