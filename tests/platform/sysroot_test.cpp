#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sysroot.h"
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
