#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/install_layout.h"
#include "platform/sysroot.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;

namespace {

// A prefix as the install rules lay it out: bin/, share/quillon/txt/.
fs::path makeInstalledPrefix(const fs::path &root) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share" / "quillon" / "txt");
    fs::create_directories(root / "libexec" / "quillon");
    return root;
}

} // namespace

TEST(InstallLayout, TheInstalledProgramFindsItsDataUnderItsOwnPrefixWhereverThePrefixLies) {
    const fs::path base = quillon::test::makeTempDir("install-layout");
    const fs::path first = makeInstalledPrefix(base / "usr");
    platform::InstallLayout layout = platform::installLayoutFor(first / "bin");
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(first / "share" / "quillon", layout.data);
    EXPECT_EQ(first / "libexec" / "quillon", layout.helpers);

    // Moved as a whole, the prefix's own folders are still the ones found.
    const fs::path moved = base / "opt" / "moved";
    fs::create_directories(moved.parent_path());
    fs::rename(first, moved);
    layout = platform::installLayoutFor(moved / "bin");
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(moved / "share" / "quillon", layout.data);
    EXPECT_EQ(moved / "libexec" / "quillon", layout.helpers);
}

TEST(InstallLayout, AFolderWithoutThePrefixsDataIsABuildTreeWithEverythingBesideTheProgram) {
    const fs::path base = quillon::test::makeTempDir("install-layout");
    const fs::path bin = base / "build" / "bin";
    fs::create_directories(bin / "txt");
    // A file where the data folder would be does not make an installed layout.
    fs::create_directories(base / "build" / "share");
    std::ofstream(base / "build" / "share" / "quillon") << "not a folder";
    for (const fs::path &folder : {bin, base / "elsewhere"}) {
        const platform::InstallLayout layout = platform::installLayoutFor(folder);
        EXPECT_FALSE(layout.installed) << folder;
        EXPECT_EQ(folder, layout.data);
        EXPECT_EQ(folder, layout.helpers);
    }
}

TEST(InstallLayout, ThisTestProgramRunsFromTheBuildTree) {
    EXPECT_FALSE(platform::installLayout().installed);
    EXPECT_EQ(platform::executableFolder(), platform::programHelperFolder());
}
