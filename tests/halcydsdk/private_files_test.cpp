// What the library writes is the user's own: the simulated system's files
// when no configuration names a folder, and the log. Another user can neither
// redirect a write through a planted link, nor hand over a folder of theirs,
// nor read what is written. Running as root, the tests give a folder to
// "nobody" for a foreign owner.
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halcydsdk/boundary.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/system.h"
#include "halcydsdk/sound_server/fifo_folder.h"
#include "halcydsdk/sound_server/virtual_modules.h"
#include "log_capture.h"
#include "sim_fixture.h"

namespace halcyd::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string contentOf(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t permissionBits(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A file of the user's that a planted link points at.
struct Victim {
    fs::path file;
    void make(const fs::path &path) {
        file = path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "the user's own secret";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
    bool untouched() const { return contentOf(file) == "the user's own secret" && permissionBits(file) == 0600; }
};

// Everything below `folder`, links not followed.
std::set<std::string> contentsOf(const fs::path &folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(fs::relative(it->path(), folder).string());
    }
    return names;
}

class PrivateFiles : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        previousUmask_ = ::umask(022); // what a desktop session has
        if (const char *tmp = std::getenv("TMPDIR")) {
            savedTmp_ = tmp;
        }
        tmp_ = dir_ / "tmp";
        fs::create_directories(tmp_);
        setEnvironment("TMPDIR", tmp_.c_str());
        setEnvironment("HALCYD_SIM_CONFIG", nullptr);
    }
    void TearDown() override {
        // The library's threads end before the environment goes back.
        SimTest::TearDown();
        setEnvironment("TMPDIR", savedTmp_ ? savedTmp_->c_str() : nullptr);
        ::umask(previousUmask_);
    }
    fs::path privateRoot() const { return dir_ / "state" / "halcydsdk" / "simulated"; }
    fs::path systemLibrary() const { return privateRoot() / "C" / "Windows" / "System32" / "ntdll.dll"; }

    fs::path tmp_;
    std::optional<std::string> savedTmp_;
    mode_t previousUmask_ = 022;
};

TEST_F(PrivateFiles, UnconfiguredSimulatedSystemLivesInTheUsersPrivateFolder) {
    std::string error;
    ASSERT_TRUE(sim::reload(&error)) << error;
    EXPECT_EQ(sim::root(), privateRoot());
    EXPECT_EQ(contentOf(systemLibrary()).substr(0, 2), "MZ");
    EXPECT_EQ(permissionBits(privateRoot()), 0700u);
    EXPECT_EQ(permissionBits(dir_ / "state" / "halcydsdk"), 0700u) << "a missing parent is made private too";
    EXPECT_EQ(permissionBits(systemLibrary()), 0600u);
    EXPECT_TRUE(fs::is_empty(tmp_)) << "nothing in the shared temporary folder";
}

// Each case plants a link where a write of the system library would follow
// it into a file of the user's; the file stays as it was.
TEST_F(PrivateFiles, PlantedLinksAreNotFollowed) {
    struct Case {
        const char *name;
        fs::path link;        // made a link to `target`
        fs::path target;      // below which the victim sits at `victimBelow`
        fs::path victimBelow; // relative to target
        bool refused;         // the defaults' files are refused (else written elsewhere)
        const char *reason;
    };
    const fs::path victims = dir_ / "victims";
    const std::vector<Case> cases{
        {"the temporary folder's C", tmp_ / "C", victims / "a", "Windows/System32/ntdll.dll", false, ""},
        {"the private folder", privateRoot(), victims / "b", "C/Windows/System32/ntdll.dll", true, "is a link"},
        {"a folder inside", privateRoot() / "C", victims / "c", "Windows/System32/ntdll.dll", true, "is a link"},
        {"the system library", systemLibrary(), victims / "d", "", true, "is a link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "state");
        Victim victim;
        victim.make(c.victimBelow.empty() ? c.target : c.target / c.victimBelow);
        fs::create_directories(c.link.parent_path());
        if (c.link != privateRoot() && c.link.string().rfind(privateRoot().string(), 0) == 0) {
            fs::permissions(privateRoot(), fs::perms::owner_all); // a genuine private folder, a link inside
        }
        fs::create_symlink(c.target, c.link);
        std::string error;
        EXPECT_EQ(sim::reload(&error), !c.refused) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_TRUE(victim.untouched()) << contentOf(victim.file).substr(0, 2);
        fs::remove(c.link);
    }
}

// The state folder may be one that other users write into: shared as /tmp is
// (sticky), or the user's own left open to everyone (0777), where another
// user may also rename the library's folder away. Whatever they leave in its
// place (a link to a folder of theirs, a folder open to them or theirs, the
// state folder itself a link in the folder they write into), the library
// writes nothing there: its log stays off, the simulated system refuses its
// files and every file operation below them, the microphone FIFO gets no
// folder, each with the reason. A state folder of the user's alone, or a
// shared one where the library makes its folder itself, works as it always
// did.
TEST_F(PrivateFiles, OwnFolderInAStateFolderOthersWriteIsNeverTheirs) {
    const fs::path shared = dir_ / "shared", own = shared / "halcydsdk", theirs = dir_ / "theirs";
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    struct Case {
        const char *name;
        fs::perms stateMode;
        std::function<void()> plant; // what the other user did
        const char *reason;          // why the library's folder is refused; empty: it is used
        fs::path stateHome = {};     // XDG_STATE_HOME (the shared folder when empty)
        fs::path logDir = {};        // HALCYD_LOG_DIR the user chose (none when empty)
    };
    auto link = [&] { fs::create_directory_symlink(theirs, own); };
    std::vector<Case> cases{
        {"shared, the library's folder made anew", sticky, [] {}, ""},
        {"the user's own, closed", fs::perms::owner_all, [] {}, ""},
        {"shared, a link to their folder", sticky, link, "is a link"},
        {"shared, a folder open to all", sticky,
         [&] {
             fs::create_directory(own);
             fs::permissions(own, fs::perms::all);
         },
         "is open to other users' writes (mode 0777)"},
        {"open, the library's folder renamed away and a link planted", fs::perms::all,
         [&] {
             fs::create_directories(own / "log");
             fs::permissions(own, fs::perms::owner_all);
             fs::rename(own, shared / "renamed");
             link();
         },
         "is a link"},
        {"the state folder a link of the user's own in a folder open to all, not sticky", fs::perms::all,
         [&] { fs::create_directory_symlink(theirs, shared / "state-link"); }, "is a link", shared / "state-link"},
        {"shared, a link planted; the log where the user named it, through a link", sticky,
         [&] {
             link();
             fs::create_directories(dir_ / "mine");
             fs::permissions(dir_ / "mine", fs::perms::owner_all);
             fs::create_directory_symlink(dir_ / "mine", dir_ / "mine-link");
         },
         "is a link", fs::path(), dir_ / "mine-link" / "log"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"shared, another user's folder", sticky,
                         [&] {
                             fs::create_directory(own);
                             fs::permissions(own, fs::perms::owner_all);
                             ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
                         },
                         "belongs to user 65534"});
        cases.push_back({"the state folder another user's link in the shared folder", sticky,
                         [&] {
                             const fs::path planted = shared / "state-link";
                             fs::create_directory_symlink(theirs, planted);
                             ASSERT_EQ(::lchown(planted.c_str(), kNobody, kNobody), 0);
                         },
                         "is a link", shared / "state-link"});
    }
    setEnvironment("XDG_RUNTIME_DIR", nullptr); // the FIFO's folder below the state folder
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path &p : {shared, theirs, dir_ / "mine", dir_ / "mine-link"}) {
            fs::remove_all(p);
        }
        fs::create_directories(shared);
        fs::permissions(shared, c.stateMode);
        fs::create_directories(theirs);
        fs::permissions(theirs, fs::perms::all); // the other user lets anyone write there
        c.plant();
        const fs::path stateHome = c.stateHome.empty() ? shared : c.stateHome;
        setEnvironment("XDG_STATE_HOME", stateHome.c_str());
        if (c.logDir.empty()) {
            setEnvironment("HALCYD_LOG_DIR", nullptr);
        } else {
            setEnvironment("HALCYD_LOG_DIR", c.logDir.c_str());
        }
        const bool refused = *c.reason != 0;
        // `text` has `start`, and the reason after it.
        auto reported = [&c](const std::string &text, const std::string &start) {
            const auto at = text.find(start);
            return at != std::string::npos && text.find(c.reason, at) != std::string::npos;
        };
        const fs::path library = stateHome / "halcydsdk";

        std::string error;
        EXPECT_EQ(sim::reload(&error), !refused) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        { LoadedLibrary lib; }
        std::string said; // on the debugger output, or in the log where the user named it
        for (const auto &line : sim::debugOutput()) {
            said += toUtf8(line);
        }
        if (!c.logDir.empty()) {
            for (const auto &entry : fs::directory_iterator(c.logDir)) {
                said += contentOf(entry.path());
            }
        }
        const soundserver::FifoPlace place = soundserver::makeFifoFolder();
        const DWORD attributes = sim::GetFileAttributesW(u"C:\\Windows\\System32\\ntdll.dll");
        const DWORD attributesError = sim::GetLastError();

        if (refused) {
            EXPECT_TRUE(reported(said, "simulated system: the simulated system's files: " + stateHome.string()))
                << said;
            EXPECT_EQ(attributes, sim::INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(attributesError, ERROR_ACCESS_DENIED);
            EXPECT_TRUE(sim::toHostPath(u"C:\\Windows\\System32\\ntdll.dll").empty());
            EXPECT_EQ(place.fifo, "");
            EXPECT_TRUE(reported(place.error, "no private folder for the microphone FIFO: " + stateHome.string()))
                << place.error;
            if (fs::is_directory(library) && !fs::is_symlink(library)) {
                EXPECT_TRUE(fs::is_empty(library)) << "nothing in a folder that is not the user's alone";
            }
        } else {
            EXPECT_EQ(permissionBits(library), 0700u);
            EXPECT_EQ(contentOf(library / "simulated" / "C" / "Windows" / "System32" / "ntdll.dll").substr(0, 2), "MZ");
            EXPECT_NE(attributes, sim::INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(fs::path(place.fifo).parent_path().parent_path(), library / "run") << place.error;
            soundserver::removeFifoFolder(place.fifo);
        }
        if (c.logDir.empty()) {
            EXPECT_EQ(fs::exists(library / "log") && !fs::is_empty(library / "log"), !refused);
            if (refused) {
                EXPECT_TRUE(reported(said, "Failed to create log directory: " + (library / "log").string() +
                                               ". Error: " + stateHome.string()))
                    << said;
            }
        } else {
            EXPECT_FALSE(fs::is_empty(dir_ / "mine" / "log")) << "the folder the user named is followed" << said;
        }
        EXPECT_EQ(contentsOf(theirs), std::set<std::string>()) << "nothing through their link";
    }
    setEnvironment("HALCYD_LOG_DIR", nullptr);
}

// The state folder reached through a link: one that only the user (or root)
// can have made is followed, as dotfile managers make them, whether it is
// ~/.local/state itself, the folder XDG_STATE_HOME names, or a step above;
// the library's files and its log then lie in the folder it leads to. A link
// that another user may have planted is refused, with the reason, and
// nothing is written where it leads.
TEST_F(PrivateFiles, StateFolderThroughALinkOnlyTheUserCanHaveMadeIsFollowed) {
    const fs::path home = dir_ / "home", dots = dir_ / "dots", target = dots / "state", open = dir_ / "open",
                   sticky = dir_ / "sticky";
    struct Case {
        const char *name;
        std::function<void()> arrange;
        fs::path stateHome; // XDG_STATE_HOME; ~/.local/state when empty
        const char *reason; // empty: followed
    };
    auto linkTo = [](const fs::path &to, const fs::path &link, uid_t owner = ::geteuid()) {
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(to, link);
        ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
    };
    std::vector<Case> cases{
        {"~/.local/state the user's link", [&] { linkTo(target, home / ".local" / "state"); }, {}, ""},
        {"XDG_STATE_HOME the user's link", [&] { linkTo(target, home / "state-link"); }, home / "state-link", ""},
        {"a relative link to a link of the user's",
         [&] {
             linkTo(target, dots / "current");
             linkTo("../../dots/current", home / ".local" / "state");
         },
         {},
         ""},
        {"the user's link in a sticky folder open to all", [&] { linkTo(target, sticky / "state"); }, sticky / "state",
         ""},
        {"the user's link in a folder open to all, not sticky", [&] { linkTo(target, open / "state"); }, open / "state",
         "is a link that another user may have planted"},
        {"the home reached through the user's link in a folder open to all", [&] { linkTo(dots, open / "home"); },
         open / "home" / "state", "is a link that another user may have planted"},
        {"the user's link that leads nowhere",
         [&] { linkTo(dots / "missing", home / ".local" / "state"); },
         {},
         "No such file or directory"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's link in a sticky folder", [&] { linkTo(target, sticky / "state", kNobody); },
                         sticky / "state", "is a link that another user may have planted (a link of user 65534"});
        cases.push_back({"another user's link in their own closed folder",
                         [&] {
                             linkTo(target, dir_ / "theirs" / "state", kNobody);
                             ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kNobody, kNobody), 0);
                         },
                         dir_ / "theirs" / "state", "(a link of user 65534 in a folder of user 65534"});
        cases.push_back({"the home reached through another user's link in a sticky folder",
                         [&] { linkTo(dots, sticky / "home", kNobody); }, sticky / "home" / "state",
                         "is a link that another user may have planted"});
    }
    setEnvironment("XDG_RUNTIME_DIR", nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path &p : {home, dots, open, sticky, dir_ / "theirs"}) {
            fs::remove_all(p);
        }
        fs::create_directories(target);
        fs::create_directories(open);
        fs::permissions(open, fs::perms::all);
        fs::create_directories(sticky);
        fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
        c.arrange();
        setEnvironment("HOME", home.c_str());
        if (c.stateHome.empty()) {
            setEnvironment("XDG_STATE_HOME", nullptr);
        } else {
            setEnvironment("XDG_STATE_HOME", c.stateHome.c_str());
        }
        const bool followed = *c.reason == 0;

        std::string error;
        EXPECT_EQ(sim::reload(&error), followed) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        { LoadedLibrary lib; }
        const fs::path library = target / "halcydsdk";
        if (followed) {
            EXPECT_EQ(permissionBits(library), 0700u);
            EXPECT_EQ(contentOf(library / "simulated" / "C" / "Windows" / "System32" / "ntdll.dll").substr(0, 2), "MZ");
            std::string log;
            for (const auto &entry : fs::directory_iterator(library / "log")) {
                log += contentOf(entry.path());
            }
            EXPECT_NE(log.find("library loaded into process"), std::string::npos) << log;
            EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        } else {
            EXPECT_EQ(contentsOf(dots), (std::set<std::string>{"state"})) << "nothing where the link leads";
        }
    }
}

// When the simulated system refused its folder, start says so and fails as
// for an unreadable system, not for a system image it never wrote.
TEST_F(PrivateFiles, StartFailsWithTheReasonItsFolderWasRefused) {
    const fs::path sticky = dir_ / "sticky", theirs = dir_ / "theirs";
    fs::create_directories(sticky);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(theirs);
    fs::create_directory_symlink(theirs, sticky / "halcydsdk"); // in place of the library's own folder
    setEnvironment("XDG_STATE_HOME", sticky.c_str());
    ASSERT_FALSE(sim::reload());
    SdkLogger::instance().exchangeSink(&captureSink);
    clearCaptured();
    EXPECT_EQ(boundary::start(), kErrUnsupportedOs);
    awaitQueuedLines(); // handed to the sink on the logger's thread
    SdkLogger::instance().exchangeSink(nullptr);
    EXPECT_TRUE(anyLineContains(
        "no system image to read: the simulated system's files: " + (sticky / "halcydsdk").string() + " is a link",
        Error));
    EXPECT_FALSE(anyLineContains("machine type"));
    EXPECT_TRUE(fs::is_empty(theirs));
}

// A folder that other users may write into, or that is theirs, is refused
// with the reason; one they may only read (as earlier versions made it) is
// closed to them and used.
TEST_F(PrivateFiles, ForeignOrOpenFolderIsRefusedWithTheReason) {
    struct Case {
        const char *name;
        fs::perms mode;
        bool foreign;
        bool refused;
        const char *reason;
    };
    std::vector<Case> cases{
        {"open to others' writes", fs::perms::all, false, true, "open to other users' writes (mode 0777)"},
        {"readable by others",
         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec,
         false, false, ""},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's", fs::perms::owner_all, true, true, "belongs to user 65534"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "state");
        fs::create_directories(privateRoot());
        fs::permissions(privateRoot(), c.mode);
        if (c.foreign) {
            ASSERT_EQ(::chown(privateRoot().c_str(), kNobody, kNobody), 0);
        }
        std::string error;
        EXPECT_EQ(sim::reload(&error), !c.refused) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(fs::exists(systemLibrary()), !c.refused);
        if (!c.refused) {
            EXPECT_EQ(permissionBits(privateRoot()), 0700u) << "closed to the others";
        }
    }
    // The library says why in its log.
    fs::remove_all(dir_ / "state");
    fs::create_directories(privateRoot());
    fs::permissions(privateRoot(), fs::perms::all);
    ASSERT_FALSE(sim::reload());
    { LoadedLibrary lib; }
    std::string log;
    for (const auto &entry : fs::directory_iterator(logDir())) {
        log += contentOf(entry.path());
    }
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("simulated system: the simulated system's files: " + privateRoot().string() +
                       " is open to other users' writes"),
              std::string::npos)
        << log;
}

// The log names the host's path and its devices: folder 0700, files 0600.
TEST_F(PrivateFiles, LogFolderAndFilesArePrivate) {
    applyConfig(); // its clock names the log file
    const LogSite site{"here.cpp", 1};
    const std::string file = "Halcydsdk_20240115093005.txt";
    {
        SCOPED_TRACE("made anew, with a missing parent");
        fs::path folder = dir_ / "new" / "logs";
        SdkLogger logger;
        logger.open(fromUtf8(folder.string()).c_str());
        ASSERT_TRUE(logger.fileOpen());
        logger.log(Info, site, "written");
        EXPECT_EQ(permissionBits(folder.parent_path()), 0700u);
        EXPECT_EQ(permissionBits(folder), 0700u);
        EXPECT_EQ(permissionBits(folder / file), 0600u);
        EXPECT_NE(contentOf(folder / file).find("written"), std::string::npos);
    }
    {
        SCOPED_TRACE("an earlier version's folder, readable by others");
        fs::path folder = dir_ / "earlier";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        SdkLogger logger;
        logger.open(fromUtf8(folder.string()).c_str());
        ASSERT_TRUE(logger.fileOpen());
        EXPECT_EQ(permissionBits(folder), 0700u);
        EXPECT_EQ(permissionBits(folder / file), 0600u);
    }
    struct Refused {
        const char *name;
        std::function<void(const fs::path &)> prepare;
        const char *reason;
    };
    const fs::path elsewhere = dir_ / "elsewhere";
    std::vector<Refused> refused{
        {"open to others' writes",
         [](const fs::path &f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms::all);
         },
         "open to other users' writes"},
        {"a link to another folder", [&](const fs::path &f) { fs::create_symlink(elsewhere, f); }, "is a link"},
    };
    if (::geteuid() == 0) {
        refused.push_back({"another user's",
                           [](const fs::path &f) {
                               fs::create_directories(f);
                               fs::permissions(f, fs::perms::owner_all);
                               ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
                           },
                           "belongs to user 65534"});
    }
    int n = 0;
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.name);
        fs::create_directories(elsewhere);
        fs::path folder = dir_ / ("refused" + std::to_string(n++));
        c.prepare(folder);
        sim::clearDebugOutput();
        SdkLogger logger;
        logger.open(fromUtf8(folder.string()).c_str());
        EXPECT_FALSE(logger.fileOpen());
        EXPECT_FALSE(logger.fileEnabled());
        auto out = sim::debugOutput();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NE(toUtf8(out[0]).find(c.reason), std::string::npos) << toUtf8(out[0]);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    {
        SCOPED_TRACE("the log file's name planted as a link");
        fs::path folder = dir_ / "planted";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        Victim victim;
        victim.make(dir_ / "victim.txt");
        fs::create_symlink(victim.file, folder / file);
        SdkLogger logger;
        logger.open(fromUtf8(folder.string()).c_str());
        EXPECT_FALSE(logger.fileOpen());
        logger.log(Info, site, "not into the victim");
        EXPECT_TRUE(victim.untouched());
    }
}

} // namespace
} // namespace halcyd::test
