#include "modules/coreapp/utils/data_report/report_env.h"

#include <atomic>
#include <mutex>

#include "base/log/log.h"
#include "biz_common/zentrik-config/zentrikconfig.h"
#include "platform/user_folders.h"

namespace ReportEnv {

namespace {

std::mutex g_rootMutex;
std::filesystem::path g_root;
std::atomic<BizCommon::ZentrikConfig *> g_limits{nullptr};

} // namespace

std::u16string logDir(const std::u16string &subFolder) {
    std::filesystem::path root;
    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        root = g_root;
    }
    if (root.empty()) {
        // Staged records belong to one person and one simulated host: a run
        // under another sysroot must never send what was recorded under this one.
        root = platform::sysrootStateFolder();
    }
    // No private folder: nothing is written anywhere else, least of all
    // relative to whatever the working directory happens to be.
    if (root.empty() || !root.is_absolute()) {
        LOG_ERROR(LogModule::Global) << "report files refused: no private state folder"
                                     << (root.empty() ? std::string() : " (" + root.string() + " is not absolute)");
        return {};
    }
    const std::filesystem::path folder = platform::privateFolderBelow(root, std::filesystem::path(subFolder));
    if (folder.empty()) {
        LOG_ERROR(LogModule::Global) << "report files refused: " << (root / std::filesystem::path(subFolder)).string()
                                     << " is not a private folder";
        return {};
    }
    return folder.u16string();
}

BizCommon::ZentrikConfig &limits() {
    if (BizCommon::ZentrikConfig * override = g_limits.load()) {
        return *override;
    }
    return BizCommon::ZentrikConfig::instance(BizCommon::ZentrikConfig::kClientKind);
}

void setLogRootForTest(const std::filesystem::path &root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root = root;
}

void setLimitsForTest(BizCommon::ZentrikConfig *limits) {
    g_limits.store(limits);
}

} // namespace ReportEnv
