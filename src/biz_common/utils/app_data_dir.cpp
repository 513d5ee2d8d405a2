#include "biz_common/utils/app_data_dir.h"

#include "biz_common/utils/text_utils.h"
#include "platform/sysroot.h"

namespace BizCommon {

namespace {

constexpr char kProductKey[] = "QuillonLite";
constexpr char kMakerFolder[] = "Kelvora";

} // namespace

std::u16string getCommonAppDataDir() {
    // An unknown folder leaves the first part empty, as the host's folder query does.
    const std::string root = platform::knownFolder(platform::KnownFolder::ProgramData).string();
    return towstring(root + "/" + kMakerFolder + "/" + kProductKey);
}

std::u16string getLocalAppDataDir() {
    const std::string root = platform::knownFolder(platform::KnownFolder::LocalAppData).string();
    return towstring(root + "/" + kProductKey);
}

} // namespace BizCommon
