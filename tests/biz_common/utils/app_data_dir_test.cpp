#include <filesystem>

#include <gtest/gtest.h>

#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/ini_settings_text.h"
#include "platform/sysroot.h"

namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, ProductFoldersUnderTheKnownFoldersAreNotCreated) {
    const fs::path common(IniText::toUtf8(BizCommon::getCommonAppDataDir()));
    const fs::path local(IniText::toUtf8(BizCommon::getLocalAppDataDir()));
    EXPECT_EQ(common, platform::knownFolder(platform::KnownFolder::ProgramData) / "Kelvora" / "QuillonLite");
    EXPECT_EQ(local, platform::knownFolder(platform::KnownFolder::LocalAppData) / "QuillonLite");
    EXPECT_FALSE(fs::exists(common));
    EXPECT_FALSE(fs::exists(local));
}

} // namespace
