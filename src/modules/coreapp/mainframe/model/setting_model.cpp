/*
 * Keeps the sign-in start setting the same in three places: the desktop's autostart entry, the
 * cached autoRun_ flag and the service. A query reads the entry once and then answers from the
 * cache. A change writes or removes the entry first, updates the cache only if that worked, and
 * then sends the cached value through the IPC proxy. The read flag and the replaceable launcher
 * source are shared by the whole process behind one mutex.
 */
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
#include "platform/autostart_entry.h"

namespace {

// The launcher starts the program with this option at sign-in.
constexpr char kAutoRunOption[] = "--auto-run";

struct AutoRunState {
    std::mutex mutex;
    // Set by the first query or by setAutoRun, whichever comes first; from then on the entry is
    // not read again.
    bool read = false;
    std::function<QString()> launcherSource;
};

// Built on first use, so it is ready whatever order other static objects are built in.
AutoRunState &autoRunState() {
    static AutoRunState s;
    return s;
}

// Without an application object the name comes from a temporary BusinessData, so the entry can
// still be found.
std::string productKey() {
    CoreApplication *app = CoreApplication::existingInstance();
    return app ? app->getBusinessData()->getProductName() : BusinessData().getProductName();
}

// May be null, in which case callers skip the send.
IpcSvrProxy *serviceProxy() {
    CoreApplication *app = CoreApplication::existingInstance();
    return app ? app->getIpcSvrProxy() : nullptr;
}

// The desktop's sign-in start entry named by the product key stands in for
// the per-user Run value: an entry with a command means the program starts.
bool readRunValue() {
    return platform::autostart::isEnabled(productKey());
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
    // Doubles as the status: it stays empty as long as nothing has gone wrong.
    std::string failure;
    std::string error;
    if (enable) {
        const std::string launcher = getLauncherPath().toStdString();
        LOG_INFO(LogModule::Global) << "cmd:" << platform::autostart::execLine(launcher, {kAutoRunOption});
        if (launcher.empty()) {
            failure = "no launcher path";
        } else if (!platform::autostart::write(productKey(), productKey(), launcher, {kAutoRunOption}, error)) {
            failure = "autostart entry error: " + error;
        }
    } else if (!platform::autostart::remove(productKey(), error)) {
        // Nothing to remove is as good as removed; only a real failure lands here.
        failure = "autostart entry error: " + error;
    }
    if (failure.empty()) {
        autoRun_ = enable;
        LOG_INFO(LogModule::Global) << "SettingModel::onEventReqAutoRunChange success, auto run: " << (enable ? 1 : 0);
    } else {
        LOG_INFO(LogModule::Global) << "SettingModel::onEventReqAutoRunChange, " << failure;
    }
    // Sends autoRun_ rather than enable: if switching on fails while the state was off, the
    // service is told off.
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
    // For "/opt/app/bin" the result is "/opt/app".
    const std::filesystem::path exeDir(QString::fromStdU16String(GlobalConfig::getExeDir()).toStdString());
    return QString::fromStdString(exeDir.parent_path().string()).toStdU16String();
}

QString SettingModel::launcherPathFrom(const QStringList &arguments, const QString &applicationFile) {
    // Stopping one short of the end keeps arguments[i + 1] in range: with three arguments and the
    // option at index 1, index 2 is returned, while an option in last place is ignored.
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--lite-launcher-path") {
            return QDir::toNativeSeparators(arguments[i + 1]);
        }
    }
    // There is no separate launcher on this desktop: the entry starts the
    // program itself, where it is installed.
    return applicationFile.isEmpty() ? QString() : QFileInfo(applicationFile).absoluteFilePath();
}

QString SettingModel::getLauncherPath() {
    std::function<QString()> source;
    {
        AutoRunState &s = autoRunState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copied under the lock but called after it is released, so a source that comes back into
        // this class does not deadlock on the non-recursive mutex.
        source = s.launcherSource;
    }
    if (source) {
        return source();
    }
    return launcherPathFrom(QCoreApplication::arguments(), QCoreApplication::applicationFilePath());
}

void SettingModel::setLauncherPathSource(std::function<QString()> source) {
    AutoRunState &s = autoRunState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.launcherSource = std::move(source);
}

// Also puts back the default launcher lookup, since an empty source is skipped.
void SettingModel::resetForTesting() {
    AutoRunState &s = autoRunState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.read = false;
    s.launcherSource = nullptr;
}
