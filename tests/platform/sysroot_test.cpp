#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/command_output.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/temp_sysroot.h"
#include "support/test_in_own_process.h"
#include "users_own_group.h"

namespace fs = std::filesystem;

QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, FollowsTheEnvironmentAndFallsBackToHome) {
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

QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, RunObjectPathsAreSafeAndShortEnoughForSockets) {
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
// user's private folder. The user's own link in its place is taken as the
// folder it leads to; another user's is refused.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, DefaultSysrootIsTheUsersOwnPrivateFolderEvenWithoutHome) {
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
    EXPECT_TRUE(platform::ensureSysrootFolders()) << "the user's link in the sysroot's place";
    EXPECT_EQ(platform::sysrootPath(), home / "elsewhere");
    EXPECT_EQ(platform::knownFolder(platform::KnownFolder::Temp), home / "elsewhere" / "Temp");
    EXPECT_EQ(fs::status(home / "elsewhere").permissions(), fs::perms::owner_all);
    if (::geteuid() != 0) {
        return;
    }
    fs::create_directories(home / "theirs");
    fs::remove(root);
    fs::create_directory_symlink(home / "theirs", root);
    ASSERT_EQ(::lchown(root.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform::ensureSysrootFolders()) << "another user's link in the sysroot's place";
    EXPECT_TRUE(platform::knownFolder(platform::KnownFolder::Temp).empty());
    EXPECT_TRUE(fs::is_empty(home / "theirs"));
}

// A user with neither $HOME nor an entry in the user database has no sysroot:
// every path below it is empty and every folder request fails, and nothing
// is written to /tmp or beside the working folder. Run in a child that takes
// on such a user (which needs root).
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, NoHomeAtAllGivesNoSysrootAndWritesNothing) {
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

QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, DownloadsGoWhereThePersonLooksAndTestsNameTheirs) {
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

// What a refused sysroot leaves: nothing made (not even the folder itself
// when it was missing), no socket or lock placed in it, the reason in the log,
// and something the person can do about it.
void expectRefused(const fs::path &root, const std::string &reasonPart, const std::string &what) {
    const bool existed = fs::exists(fs::symlink_status(root));
    quillon::test::LogCapture log;
    std::string why;
    std::string advice;
    EXPECT_FALSE(platform::checkSysroot(&why, &advice)) << what;
    EXPECT_NE(why.find(reasonPart), std::string::npos) << what << ": " << why;
    EXPECT_FALSE(advice.empty()) << what;
    EXPECT_FALSE(platform::ensureSysrootFolders()) << what;
    EXPECT_TRUE(platform::knownFolder(platform::KnownFolder::Temp).empty()) << what;
    EXPECT_TRUE(platform::runObjectPath("Global\\x", ".lock").empty()) << what;
    EXPECT_FALSE(fs::exists(root / "services")) << what;
    EXPECT_EQ(fs::exists(fs::symlink_status(root)), existed) << what << ": the refused folder was made";
    EXPECT_TRUE(log.has("error", root.string() + " refused: ")) << what << "\n" << log.text();
}

} // namespace

// A sysroot QUILLON_SYSROOT names holds what the program starts and the user's
// keys, as the default one does: it is taken when it is this user's folder
// that nobody else can write to or swap out, and refused otherwise.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, NamedSysrootIsTakenOnlyWhenItIsTheUsersOwn) {
    const fs::path base = quillon::test::currentSysroot() / "named";
    EnvScope env;
    // A group of others: nobody's, whose primary group it is (root can hand it out).
    const bool asRoot = ::geteuid() == 0;
    constexpr gid_t kOthersGroup = 65534;
    const struct {
        const char *what;
        fs::perms parentMode;       // the folder above the sysroot
        int rootMode;               // -1: missing, -2: a link to a folder of ours
        bool othersGroup;           // the sysroot's group is one others are in
        const char *refusal;        // nullptr: taken
        fs::perms expectedRootMode; // when taken
    } cases[] = {
        {"missing: made private", fs::perms::owner_all, -1, false, nullptr, fs::perms::owner_all},
        {"own, readable by others", fs::perms::owner_all, 0755, false, nullptr, static_cast<fs::perms>(0755)},
        {"a group of others can write", fs::perms::owner_all, 0775, true, "other users can write to it", {}},
        {"a group of others can write, others read",
         fs::perms::owner_all,
         0770,
         true,
         "other users can write to it",
         {}},
        {"everyone can write", fs::perms::owner_all, 0777, false, "other users can write to it", {}},
        {"everyone can write (sticky)", fs::perms::owner_all, 01777, false, "other users can write to it", {}},
        {"others can write, not the group", fs::perms::owner_all, 0757, false, "other users can write to it", {}},
        {"the user's own link to a folder of theirs", fs::perms::owner_all, -2, false, nullptr, fs::perms::owner_all},
        {"in a folder everyone can write", fs::perms::all, 0700, false, "above it", {}},
        {"missing, in a folder everyone can write", fs::perms::all, -1, false, "above it", {}},
    };
    int i = 0;
    for (const auto &c : cases) {
        if (c.othersGroup && !asRoot) {
            std::printf("skipped \"%s\": needs root to give a folder to another group\n", c.what);
            continue;
        }
        const fs::path parent = base / std::to_string(i++);
        const fs::path root = parent / "root";
        fs::create_directories(parent);
        fs::permissions(parent, c.parentMode);
        fs::path real = root;
        if (c.rootMode == -2) {
            real = parent / "real";
            fs::create_directory(real);
            fs::permissions(real, fs::perms::owner_all);
            fs::create_directory_symlink(real, root);
        } else if (c.rootMode >= 0) {
            fs::create_directory(root);
            fs::permissions(root, static_cast<fs::perms>(c.rootMode));
            if (c.othersGroup) {
                ASSERT_EQ(::chown(root.c_str(), static_cast<uid_t>(-1), kOthersGroup), 0);
                fs::permissions(root, static_cast<fs::perms>(c.rootMode));
            }
        }
        env.set("QUILLON_SYSROOT", root.c_str());
        if (c.refusal) {
            expectRefused(root, c.refusal, c.what);
            continue;
        }
        std::string why;
        EXPECT_TRUE(platform::checkSysroot(&why)) << c.what << ": " << why;
        EXPECT_TRUE(platform::ensureSysrootFolders()) << c.what;
        // A link is taken as the folder it leads to: that is the folder used.
        EXPECT_EQ(platform::sysrootPath(), real) << c.what;
        EXPECT_EQ(fs::symlink_status(real).permissions(), c.expectedRootMode) << c.what;
        EXPECT_EQ(platform::knownFolder(platform::KnownFolder::Temp), real / "Temp") << c.what;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(real / "services"))) << c.what;
    }
}

// The folder checked is the folder used: a ".." after a link leads out of the
// folder the link points to, as the kernel resolves it, so that is the folder
// checked, and refused when it lies in an open or another user's folder;
// nothing is made there or where the name seems to lead. A relative name is
// taken from the working folder, and stays that folder for processes started
// elsewhere.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, TheFolderCheckedIsTheFolderEveryUseReaches) {
    const fs::path base = quillon::test::currentSysroot() / "through";
    EnvScope env;
    const struct {
        const char *what;
        uid_t owner; // of the open folder the link points into
        const char *refusal;
    } cases[] = {
        {"a link into an open folder of ours", ::geteuid(), "other users can write to"},
        {"a link into another user's open folder", 65534, "user 65534 owns"},
    };
    int i = 0;
    for (const auto &c : cases) {
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to give a folder to another local user\n", c.what);
            continue;
        }
        const fs::path mine = base / std::to_string(i) / "mine";
        const fs::path open = base / std::to_string(i++) / "open";
        fs::create_directories(mine);
        fs::create_directories(open / "inner");
        fs::permissions(open, fs::perms::all);
        if (c.owner != ::geteuid()) {
            ASSERT_EQ(::chown(open.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chown((open / "inner").c_str(), c.owner, c.owner), 0);
        }
        fs::create_directory_symlink(open / "inner", mine / "lnk");
        const fs::path named = mine / "lnk" / ".." / "sr";
        env.set("QUILLON_SYSROOT", named.c_str());
        EXPECT_EQ(platform::sysrootPath(), open / "sr") << c.what;
        expectRefused(named, c.refusal, c.what);
        EXPECT_FALSE(fs::exists(open / "sr")) << c.what;
        EXPECT_FALSE(fs::exists(mine / "sr")) << c.what;
    }

    // A relative name.
    const fs::path work = base / "work";
    fs::create_directories(work / "elsewhere");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    env.set("QUILLON_SYSROOT", "rel/sr");
    EXPECT_EQ(platform::sysrootPath(), work / "rel" / "sr");
    std::string why;
    EXPECT_TRUE(platform::checkSysroot(&why)) << why;
    platform::fixSysrootPath();
    EXPECT_STREQ(std::getenv("QUILLON_SYSROOT"), (work / "rel" / "sr").c_str());
    fs::current_path(work / "elsewhere");
    EXPECT_EQ(platform::sysrootPath(), work / "rel" / "sr");
    fs::current_path(before);
}

// The folder another local user made first, for instance below /tmp, is
// theirs whatever its mode; so is one below a folder of theirs, which they
// can rename away and replace. Ownership needs root to hand out.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, NamedSysrootAnotherUserMadeIsRefused) {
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
    // Their link in a shared folder, even to a folder of ours: they can point it elsewhere.
    const fs::path shared = base / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(base / "ours");
    fs::create_directory_symlink(base / "ours", shared / "root");
    ASSERT_EQ(::lchown((shared / "root").c_str(), kOtherUser, kOtherUser), 0);
    env.set("QUILLON_SYSROOT", (shared / "root").c_str());
    platform::fixSysrootPath(); // as the program starts: the name stays, to be refused
    EXPECT_STREQ(std::getenv("QUILLON_SYSROOT"), (shared / "root").c_str());
    expectRefused(shared / "root", "user 65534 owns the link", "their link");
    EXPECT_FALSE(fs::exists(base / "ours" / "services"));
}

// As Linux users have their accounts: a home 0775 owned user:user, where the
// group is the user's private one (umask 002), a sysroot the user made 0775,
// and the user's own link as the sysroot, named or the default path. Write
// access through a group whose only member is the user is the user's own; a
// group the user is not in is not.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, UserPrivateGroupHomeAndOwnLinksAreTaken) {
    if (!quillon::test::primaryGroupIsTheUsersAlone()) {
        GTEST_SKIP() << "the user's primary group is not the user's alone";
    }
    const fs::path home = quillon::test::currentSysroot() / "upg-home";
    fs::create_directories(home);
    fs::permissions(home, static_cast<fs::perms>(0775));
    ASSERT_EQ(::chown(home.c_str(), ::geteuid(), ::getegid()), 0);
    EnvScope env;
    env.set("HOME", home.c_str());
    const auto expectTaken = [](const char *what, const fs::path &expected) {
        std::string why;
        EXPECT_TRUE(platform::checkSysroot(&why)) << what << ": " << why;
        EXPECT_TRUE(platform::ensureSysrootFolders()) << what;
        EXPECT_EQ(platform::sysrootPath(), expected) << what;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(expected / "services"))) << what;
    };
    const fs::path defaultPath = home / ".local/share/quillon-sysroot";
    // The default path, as the run command names it and as it is when unnamed.
    env.set("QUILLON_SYSROOT", defaultPath.c_str());
    expectTaken("named default in a 0775 home", defaultPath);
    env.set("QUILLON_SYSROOT", nullptr);
    expectTaken("default in a 0775 home", defaultPath);
    // A sysroot the user made 0775; it keeps its mode.
    fs::create_directory(home / "open");
    fs::permissions(home / "open", static_cast<fs::perms>(0775));
    env.set("QUILLON_SYSROOT", (home / "open").c_str());
    expectTaken("a 0775 sysroot", home / "open");
    EXPECT_EQ(fs::status(home / "open").permissions(), static_cast<fs::perms>(0775));
    // The user's own link, named and as the default path.
    fs::create_directory(home / "real");
    fs::create_directory_symlink(home / "real", home / "link");
    env.set("QUILLON_SYSROOT", (home / "link").c_str());
    expectTaken("the user's link", home / "real");
    fs::create_directory(home / "real2");
    fs::rename(defaultPath, home / "old");
    fs::create_directory_symlink(home / "real2", defaultPath);
    env.set("QUILLON_SYSROOT", nullptr);
    expectTaken("the user's link as the default path", home / "real2");

    // Write access through a group the user is not in (nogroup): root can hand it out.
    if (::geteuid() != 0) {
        return;
    }
    for (const fs::path &folder : {home / "group" / "sr", home / "group2"}) {
        fs::create_directories(folder);
    }
    for (const fs::path &folder : {home / "group", home / "group2"}) {
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), 65534), 0);
        fs::permissions(folder, static_cast<fs::perms>(0775));
    }
    env.set("QUILLON_SYSROOT", (home / "group" / "sr").c_str());
    expectRefused(home / "group" / "sr", "other users can write to " + (home / "group").string() + " above it",
                  "below a folder a group of others can write to");
    env.set("QUILLON_SYSROOT", (home / "group2").c_str());
    expectRefused(home / "group2", "other users can write to it", "a folder a group of others can write to");
}

namespace {

// Accounts from a directory service that answers every group as the user's
// own, counting how often it is asked.
class CountingAccounts : public platform::AccountLookup {
public:
    bool groupIsUsersOwn(gid_t) override {
        asked.fetch_add(1);
        return true;
    }
    std::atomic<int> asked{0};
};

// The account lookup of the test while it lives.
class AccountLookupScope {
public:
    AccountLookupScope(platform::AccountLookup *lookup, std::chrono::milliseconds lifetime) {
        platform::setAccountLookup(lookup, lifetime);
    }
    ~AccountLookupScope() { platform::setAccountLookup(nullptr); }
};

} // namespace

// A start-up checks the sysroot and every folder it makes in it, all below
// folders that the user's own group can write to (umask 002): the accounts,
// which a directory service may answer slowly, are walked once for the group,
// and again once the answer is older than its lifetime.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, AStartUpAsksTheAccountsOnceWhetherAGroupIsTheUsersOwn) {
    const fs::path base = quillon::test::currentSysroot() / "group-made";
    const fs::path root = base / "a" / "b" / "qs";
    const mode_t old = ::umask(002);
    fs::create_directories(root);
    ::umask(old);
    EnvScope env;
    env.set("QUILLON_SYSROOT", root.c_str());
    const auto startUp = [] {
        std::string why;
        EXPECT_TRUE(platform::checkSysroot(&why)) << why;
        EXPECT_TRUE(platform::ensureSysrootFolders());
        for (const auto folder : {platform::KnownFolder::ProgramData, platform::KnownFolder::RoamingAppData,
                                  platform::KnownFolder::LocalAppData, platform::KnownFolder::Temp,
                                  platform::KnownFolder::Downloads, platform::KnownFolder::System}) {
            EXPECT_FALSE(platform::knownFolder(folder).empty());
        }
        EXPECT_FALSE(platform::runObjectPath("Global\\x", ".lock").empty());
    };
    CountingAccounts accounts;
    {
        AccountLookupScope scope(&accounts, std::chrono::minutes(10));
        startUp();
        EXPECT_EQ(accounts.asked.load(), 1);
    }
    accounts.asked = 0;
    // Answers kept for a moment only: each start-up asks anew.
    AccountLookupScope scope(&accounts, std::chrono::milliseconds(30));
    startUp();
    EXPECT_GE(accounts.asked.load(), 1);
    const int first = accounts.asked.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    std::string why;
    EXPECT_TRUE(platform::checkSysroot(&why)) << why;
    EXPECT_GT(accounts.asked.load(), first);
}

// Accounts may come from a directory service as well as from /etc: whether a
// group is the user's own follows its member list as the system gives it at
// the time, in a running program too, not as it was when the account files
// last changed. Here the group gains a member from a source whose change no
// file time tells: a copy of /etc/group with the same times, bound over it for
// one thread.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, AGroupThatGainsAMemberIsNoLongerTheUsersOwn) {
    if (!quillon::test::primaryGroupIsTheUsersAlone()) {
        GTEST_SKIP() << "the user's primary group is not the user's alone";
    }
    const struct passwd *other = ::getpwuid(kOtherUser);
    const struct group *own = ::getgrgid(::getegid());
    if (!other || !own) {
        GTEST_SKIP() << "needs an account " << kOtherUser << " and the user's group in the user database";
    }
    const std::string member = other->pw_name;
    const std::string groupName = own->gr_name;
    // Each question asked of the accounts afresh, as once a kept answer is
    // older than its lifetime.
    AccountLookupScope fresh(nullptr, std::chrono::milliseconds(0));
    const fs::path folder = quillon::test::currentSysroot() / "shared-later";
    fs::create_directory(folder);
    fs::permissions(folder, static_cast<fs::perms>(0775));
    ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
    EnvScope env;
    env.set("QUILLON_SYSROOT", folder.c_str());
    std::string why;
    ASSERT_TRUE(platform::checkSysroot(&why)) << why;

    // The group's line with the other account as a member; the file's times as they were.
    const fs::path grown = quillon::test::currentSysroot() / "group";
    {
        std::ifstream in("/etc/group");
        std::ofstream out(grown);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(groupName + ":", 0) == 0) {
                line += (line.back() == ':' ? "" : ",") + member;
            }
            out << line << "\n";
        }
    }
    struct stat times {};
    ASSERT_EQ(::stat("/etc/group", &times), 0);
    const struct timespec kept[2] = {times.st_atim, times.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, grown.c_str(), kept, 0), 0);

    bool stillOwn = true;
    bool taken = true;
    std::string refusal;
    if (!quillon::test::inOwnMountNamespace([&] { return quillon::test::bindMount(grown, "/etc/group", false); },
                                            [&] {
                                                stillOwn = platform::groupIsUsersOwn(::getegid());
                                                taken = platform::checkSysroot(&refusal);
                                            },
                                            &why)) {
        GTEST_SKIP() << why;
    }
    EXPECT_FALSE(stillOwn);
    EXPECT_FALSE(taken);
    EXPECT_EQ(refusal, "other users can write to it");
    // The member gone again: the user's own once more.
    EXPECT_TRUE(platform::groupIsUsersOwn(::getegid()));
    EXPECT_TRUE(platform::checkSysroot(&why)) << why;
}

// Folders on the way that stop the sysroot for different reasons (one open to
// others' writes, one another user owns), in either order: the one refusal
// names them all, so that the person does not fix one only to be refused
// again for the next.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, TheRefusalNamesEveryBlockerOnTheWay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another local user";
    }
    const fs::path base = quillon::test::currentSysroot() / "blockers";
    EnvScope env;
    for (const bool openFirst : {true, false}) {
        SCOPED_TRACE(openFirst ? "the open folder first" : "their folder first");
        const fs::path top = base / (openFirst ? "open-first" : "theirs-first");
        const fs::path first = top / (openFirst ? "open" : "theirs");
        const fs::path second = first / (openFirst ? "theirs" : "open");
        const fs::path open = openFirst ? first : second;
        const fs::path theirs = openFirst ? second : first;
        const fs::path root = second / "qs";
        fs::create_directories(root);
        fs::permissions(open, fs::perms::all);
        ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
        env.set("QUILLON_SYSROOT", root.c_str());
        const std::string openReason = "other users can write to " + open.string() + " above it";
        const std::string ownerReason = "user 65534 owns " + theirs.string() + " above it";
        expectRefused(root, ownerReason, "the folders on the way");
        std::string why;
        std::string advice;
        EXPECT_FALSE(platform::checkSysroot(&why, &advice));
        EXPECT_NE(why.find(openReason), std::string::npos) << why;
        EXPECT_NE(why.find(ownerReason), std::string::npos) << why;
        EXPECT_NE(advice.find("chmod go-w " + open.string()), std::string::npos) << advice;
        EXPECT_NE(advice.find("Name a folder below your home folder"), std::string::npos) << advice;

        // Its write access taken away, only the other user's folder is left.
        fs::permissions(open, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
        EXPECT_FALSE(platform::checkSysroot(&why, &advice));
        EXPECT_EQ(why, ownerReason);
    }
}

// A sysroot deep in folders made under umask 002 with a group others share
// (or open to everyone): the refusal names every folder that needs the
// change, and its command, run as it stands, is the one change that lets the
// sysroot be taken.
QUILLON_TEST_IN_ITS_OWN_PROCESS(Sysroot, TheAdviceNamesEveryFolderOthersCanWriteTo) {
    const fs::path base = quillon::test::currentSysroot() / "deep";
    EnvScope env;
    const struct {
        const char *what;
        gid_t group; // -1: the user's own
        mode_t umask;
        bool rootMade; // the sysroot folder itself is there, made as the others
    } cases[] = {
        {"a group others share, umask 002", 65534, 002, true},
        {"a group others share, umask 002, the sysroot still to be made", 65534, 002, false},
        {"open to everyone, umask 0", static_cast<gid_t>(-1), 0, true},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.group != static_cast<gid_t>(-1) && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to give a folder to another group\n", c.what);
            continue;
        }
        const fs::path top = base / std::to_string(i++);
        const std::vector<fs::path> open = {top / "work", top / "work" / "a b", top / "work" / "a b" / "it's"};
        const fs::path root = open.back() / "qs";
        fs::create_directories(top);
        const mode_t old = ::umask(c.umask);
        for (const fs::path &folder : open) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        }
        if (c.rootMade) {
            ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
        }
        ::umask(old);
        std::vector<fs::path> named = open;
        if (c.rootMade) {
            named.push_back(root);
        }
        for (const fs::path &folder : named) {
            if (c.group != static_cast<gid_t>(-1)) {
                ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), c.group), 0);
            }
        }
        env.set("QUILLON_SYSROOT", root.c_str());
        std::string why;
        std::string advice;
        EXPECT_FALSE(platform::checkSysroot(&why, &advice));
        EXPECT_EQ(why, "other users can write to " + open[0].string() + ", " + open[1].string() + " and " +
                           open[2].string() + " above it" + (c.rootMade ? ", and to it" : ""));
        // The advice's command, as the person would paste it: once is enough.
        const size_t start = advice.find("(chmod ");
        const size_t end = advice.find(") or ");
        ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << advice;
        platform::ChildEnvironment shell;
        int status = -1;
        quillon::test::commandOutput({"sh", "-c", advice.substr(start + 1, end - start - 1)}, shell,
                                     std::chrono::seconds(20), &status);
        EXPECT_EQ(status, 0) << advice;
        EXPECT_TRUE(platform::checkSysroot(&why, &advice)) << why << "\n" << advice;
        EXPECT_TRUE(platform::ensureSysrootFolders());
    }
}
