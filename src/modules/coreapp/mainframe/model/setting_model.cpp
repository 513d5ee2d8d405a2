#include "modules/coreapp/mainframe/model/setting_model.h"

#include <filesystem>
#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/utils/global_config.h"
#include "platform/registry.h"

namespace {

namespace reg = platform::registry;

constexpr char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

struct AutoRunState {
    std::mutex mutex;
    bool read = false;
    std::function<QString()> launcherSource;
};

AutoRunState &autoRunState() {
    static AutoRunState s;
    return s;
}

std::u16string productValueName() {
    CoreApplication *app = CoreApplication::existingInstance();
    const std::string name = app ? app->getBusinessData()->getProductName() : BusinessData().getProductName();
    return QString::fromStdString(name).toStdU16String();
}

IpcSvrProxy *serviceProxy() {
    CoreApplication *app = CoreApplication::existingInstance();
    return app ? app->getIpcSvrProxy() : nullptr;
}

// The Run value's state: a non-empty text means the program starts at sign-in.
bool readRunValue() {
    reg::Key key;
    if (reg::Key::open(reg::Hive::CurrentUser, kRunKey, reg::Access::Read, key) != reg::kSuccess) {
        return false;
    }
    std::u16string text;
    return key.getString(productValueName(), text) == reg::kSuccess && !text.empty();
}

} // namespace

SettingModel::SettingModel() = default;
SettingModel::~SettingModel() = default;

bool SettingModel::isAutoRunEnabled() {
    AutoRunState &s = autoRunState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.read) {
        s.read = true;
        autoRun_ = readRunValue();
    }
    return autoRun_;
}

void SettingModel::setAutoRun(bool enable) {
    {
        // A later first query must not overwrite what is set here.
        AutoRunState &s = autoRunState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.read = true;
    }
    long rc = reg::kSuccess;
    std::string failure;
    reg::Key key;
    if (enable) {
        const QString launcher = getLauncherPath();
        const QString command = "\"" + launcher + "\"";
        LOG_INFO(LogModule::Global) << "cmd:" << command.toStdString();
        if (launcher.isEmpty()) {
            failure = "no launcher path";
        } else if ((rc = reg::Key::create(reg::Hive::CurrentUser, kRunKey, key)) == reg::kSuccess) {
            rc = key.setString(productValueName(), command.toStdU16String());
        }
    } else {
        rc = reg::Key::open(reg::Hive::CurrentUser, kRunKey, reg::Access::ReadWrite, key);
        if (rc == reg::kSuccess) {
            rc = key.deleteValue(productValueName());
        }
        // Nothing to remove is as good as removed.
        if (rc == reg::kNotFound) {
            rc = reg::kSuccess;
        }
    }
    if (failure.empty() && rc != reg::kSuccess) {
        failure = "registry error " + std::to_string(rc);
    }
    if (failure.empty()) {
        autoRun_ = enable;
        LOG_INFO(LogModule::Global) << "SettingModel::onEventReqAutoRunChange success, auto run: " << (enable ? 1 : 0);
    } else {
        LOG_INFO(LogModule::Global) << "SettingModel::onEventReqAutoRunChange, " << failure;
    }
    if (IpcSvrProxy *proxy = serviceProxy()) {
        proxy->sendReqAutoRunSetting(autoRun_);
    }
    if (failure.empty() && autoRun_) {
        VrelBusinessFacade::reportEvent("enable_auto_run", 0, "", {});
    }
}

void SettingModel::setFileRecvPath(const std::u16string &folder) {
    if (IpcSvrProxy *proxy = serviceProxy()) {
        proxy->sendFileRecvPath(folder);
    }
}

std::u16string SettingModel::getLauncherDir() {
    const std::filesystem::path exeDir(QString::fromStdU16String(GlobalConfig::getExeDir()).toStdString());
    return QString::fromStdString(exeDir.parent_path().string()).toStdU16String();
}

QString SettingModel::launcherPathFrom(const QStringList &arguments, const QString &applicationDir) {
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--lite-launcher-path") {
            return QDir::toNativeSeparators(arguments[i + 1]);
        }
    }
    const QString candidate = QDir(applicationDir).filePath("QuillonLite.exe");
    return QFileInfo::exists(candidate) ? QDir::toNativeSeparators(candidate) : QString();
}

QString SettingModel::getLauncherPath() {
    std::function<QString()> source;
    {
        AutoRunState &s = autoRunState();
        std::lock_guard<std::mutex> lock(s.mutex);
        source = s.launcherSource;
    }
    if (source) {
        return source();
    }
    return launcherPathFrom(QCoreApplication::arguments(), QCoreApplication::applicationDirPath());
}

void SettingModel::setLauncherPathSource(std::function<QString()> source) {
    AutoRunState &s = autoRunState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.launcherSource = std::move(source);
}

void SettingModel::resetForTesting() {
    AutoRunState &s = autoRunState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.read = false;
    s.launcherSource = nullptr;
}
