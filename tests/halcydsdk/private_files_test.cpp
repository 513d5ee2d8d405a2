// What the library writes is the user's own: the simulated system's files
// when no configuration names a folder, and the log. Another user can neither
// redirect a write through a planted link, nor hand over a folder of theirs,
// nor read what is written. Running as root, the tests give a folder to
// "nobody" for a foreign owner.
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/sim.h"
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
        setenv("TMPDIR", tmp_.c_str(), 1);
        unsetenv("HALCYD_SIM_CONFIG");
    }
    void TearDown() override {
        if (savedTmp_) {
            setenv("TMPDIR", savedTmp_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        ::umask(previousUmask_);
        SimTest::TearDown();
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
