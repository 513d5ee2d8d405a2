/*
 * Checks that the two application data folders resolve beneath the platform's known folders and
 * that asking for them has no side effect on disk.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/text_utils.h"
#include "platform/sysroot.h"

namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, ProductFoldersUnderTheKnownFoldersAreNotCreated) {
    const fs::path common(tostring(BizCommon::getCommonAppDataDir()));
    const fs::path local(tostring(BizCommon::getLocalAppDataDir()));
    EXPECT_EQ(common, platform::knownFolder(platform::KnownFolder::ProgramData) / "Kelvora" / "QuillonLite");
    EXPECT_EQ(local, platform::knownFolder(platform::KnownFolder::LocalAppData) / "QuillonLite");
    // Whoever writes there has to create the folder first.
    EXPECT_FALSE(fs::exists(common));
    EXPECT_FALSE(fs::exists(local));
}

} // namespace
