#pragma once

// The one application object of the lite program. It owns what the program
// runs (task threads, the core application, the clipboard and drag-and-drop
// managers, the main window, the tray icon and the quit dialog), brings them up
// in a fixed order in init() and takes them down in reverse in its destructor.
//
//   ZqLiteApplication app(argc, argv);
//   if (app.isAlreadyRunning()) return -1;
//   app.init();
//   const int code = app.exec();
//
// Threading rule: everything here runs on the GUI thread, except the posts of
// ZqLiteApplicationEvent (any thread), which take taskThreadsMutex so that a
// post never reaches a task thread that is being stopped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"
#include "modules/coreapp/core_application.h"
#include "zq_lite/app/singleapplication.h"
#include "zq_lite/app/tray_watch.h"
#include "zq_lite/homepage/zq_controller_info_view.h"
#include "zq_lite/official/zq_lite_overlay.h"

class ClipboardManager;
class DragDropManager;
class IpcSvrProxy;
class QTimer;
class ZqLiteApplication;
class ZqLiteMainWindow;
class ZqLiteQuitDialog;

namespace MultiTask {
class TaskThread;
}
namespace PublicModule {
class FeatureFlagConfig;
}

// The folder whose "txt" holds the default feature-flag files: the application
// folder, or its parent ("<dir>/..") when it has no "txt".
QString featureFlagFolder(const QString &applicationDir);

// The business configuration's two ability maps: a present, non-empty
// "controlled_ability_map" replaces the controlled side's table and
// "controller_ability_map" the controller side's; an absent key changes nothing.
void applyAbilityMaps(const std::map<std::string, std::string> &configures,
                      PublicModule::FeatureFlagConfig &controlledSide, PublicModule::FeatureFlagConfig &controllerSide);

// A device-information push ("type" "device_info_changed"): nullopt for any
// other push, a record with an empty device id when no controller is named.
// Throws (POCO's exceptions) on text that is not such a JSON object, on values
// of the wrong kind and on nesting deeper than 64 levels.
std::optional<ZqControllerInfo> parseDeviceInfoPush(const std::string &message, QString *status);

// The core application's door to the application's threads.
class ZqLiteApplicationEvent : public IApplicationEvent {
public:
    explicit ZqLiteApplicationEvent(ZqLiteApplication *app) : app_(app) {}
    ~ZqLiteApplicationEvent() override = default;
    void postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override;
    void postWorkTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override;
    void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override;
    // The lite program has no render or spare thread.
    void postRenderTask(const std::function<void()> &, uint32_t, bool) override {}
    void postSpareTask(const std::function<void()> &, uint32_t, bool) override {}

private:
    ZqLiteApplication *app_;
};

class ZqLiteApplication : public SingleApplication {
    Q_OBJECT
public:
    static constexpr char kServiceName[] = "QuillonLiteService";
    static constexpr char kServiceProcessName[] = "QuillonService.exe";
    static constexpr char kServerProcessName[] = "QuillonServer.exe";
    static constexpr uint32_t kStopServerCode = 132;
    static constexpr uint32_t kStartServerCode = 133;
    static constexpr uint32_t kStopSelfCode = 134;
    // How long the quit waits for the terminate request to be written out.
    static constexpr uint32_t kQuitFlushMs = 2000;
    static constexpr int kHeartbeatIntervalMs = 1800000;
    static constexpr char kIconPath[] = ":/zq_lite/icons/quillon_lite.ico";
    static constexpr char kHeartbeatEvent[] = "client_heart_beat";
    static constexpr char kReadyEventName[] = "Global\\ZqLiteReadyEvent";
    static constexpr char kShowEventName[] = "Global\\ZqLiteShowEvent";
    static constexpr int kShowWaitMs = 5000;
    static constexpr int kSignalRetrySeconds = 15;
    static constexpr int kSignalRetryIntervalMs = 1000;
    static constexpr int kFinishStartUpFallbackMs = 2000;
    // How long a start waits for the local service before the main window is
    // shown anyway, saying that the service is not running.
    static constexpr int kServiceWaitMs = 5000;

    enum class TaskThreadSlot { Ui, Work, Report };

    ZqLiteApplication(int &argc, char **argv);
    ~ZqLiteApplication() override;

    // The start-up sequence; once, before the event loop. What the first window
    // does not need (the report thread's work, the ability-map query, the tray and
    // the heartbeat) follows in finishStartUp once the main window has been shown,
    // or after finishStartUpFallbackMs if it stays hidden that long.
    void init();
    bool isStartUpFinished() const { return startUpFinished; }

    void activateMainWindow(bool hideFirst) override;
    void showMainWindow();
    void showQuitDialog();
    void stopServiceAndQuit();
    void startHeartbeatReport();

    // Service process control.
    void checkAndStartService();
    bool isServiceRunning();
    bool controlServerProcess(bool bStart);
    void stopService();

    // Queues a task on one of the three task threads; dropped while that thread
    // does not exist (before init, after destruction began).
    void postTask(TaskThreadSlot slot, const std::function<void()> &task, uint32_t delayMs, bool repeat);

    // The heartbeat's period; tests shorten it before init.
    void setHeartbeatInterval(int ms) { heartbeatIntervalMs = ms; }
    // The longest wait for the launcher's show event, and the signalling
    // retry's tick; tests shorten them.
    void setShowWaitTimeout(int ms) { showWaitMs = ms; }
    void setSignalRetryInterval(int ms) { signalRetryIntervalMs = ms; }
    // How long the rest of the start-up waits for a window that is not shown; tests change it before init.
    void setFinishStartUpFallback(int ms) { finishStartUpFallbackMs = ms; }
    // How long the start waits for the service before showing the window; tests change it before init.
    void setServiceWait(int ms) { serviceWaitMs = ms; }
    // How often the tray's presence is asked again; tests change it before init.
    void setTrayWatchInterval(int ms) { trayWatchIntervalMs = ms; }

    void showControlledNotify(bool connected, const QString &name, const QString &deviceId);
    void startSignalRetryTimer();
    void stopSignalRetryTimer();
    // The service's client type numbering to the peer protocol's.
    static int32_t mapControllerClientType(int32_t serviceType);

    ZqLiteMainWindow *getMainWindow() const { return mainWindow; }
    QSystemTrayIcon *getTrayIcon() const { return trayIcon; }
    QTimer *getHeartbeatTimer() const { return heartbeatTimer; }
    ZqLiteOverlay *getQuitOverlay() const { return quitOverlay; }
    ZqLiteQuitDialog *getQuitDialog() const { return quitDialog; }
    CoreApplication *getCoreApp() const { return coreApp; }
    ClipboardManager *getClipboardManager() const { return clipboardManager; }
    DragDropManager *getDragDropManager() const { return dragDropManager; }
    bool isControlled() const { return controlled; }
    const QString &getControllerName() const { return controllerName; }
    QTimer *getSignalRetryTimer() const { return signalRetryTimer; }
    int getSignalRetryCountdown() const { return signalRetryCountdown; }
    const QString &getRemoteDownloadPath() const { return remoteDownloadPath; }
    const QString &getControllerClientVersion() const { return controllerClientVersion; }
    int32_t getControllerClientType() const { return controllerClientType; }

    // The rotating log in the person's private log folder (none when that
    // folder is refused: the reason went to the console).
    static void initLogFolder();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void startTaskThreads();
    void startReportThread();
    void stopTaskThreads();
    void initCoreApp();
    void finishStartUp();
    void queryAbilityMaps();
    void subscribeProxyEvents();
    void unsubscribeProxyEvents();
    void setupTray();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void openTrayMenu();
    void onTrayAvailabilityChanged(bool available);
    // Without a tray a hidden main window could not be brought back: once it
    // has been shown it is iconified to the task bar instead.
    void keepMainWindowReachable();
    void reportHeartbeat();
    // Still no service when the start's wait ends: the person is told, in the main window.
    void onServiceWaitOver();

    // Reactions to the service's events.
    void onIpcConnected(const void *sender);
    void onIpcDisconnected(const void *sender);
    void onUserLoginResult(const void *sender, UserLogin::UserLoginInfo &info);
    void onRemoteAssistCode(const void *sender, remote_assist::RemoteAssistSettingInfo &info);
    void onControlledStateResponse(const void *sender, bool &isControlled);
    void onControlledConnected(const void *sender, const std::string &device);
    void onControlledDisconnected(const void *sender);
    void onMessagePush(const void *sender, const std::string &message);
    void onSignalServerState(SignalServerState &state);
    void onRemoteDownloadPath(const std::string &path);
    void onControllerClientInfo(IpcControllerClientInfo &info);
    void onDisconnectAllRequested();
    void onNotifyDisconnectRequested(const QString &deviceId);
    void applySignalServerState(bool success, int32_t errorCode);
    void onSignalRetryTick();

    // What a handshake worker may reach of the application: cleared, under
    // its mutex, when the application is destroyed.
    struct ShowGuard {
        std::mutex mutex;
        ZqLiteApplication *app = nullptr;
    };
    static void signalReadyAndWaitShow(const std::shared_ptr<ShowGuard> &guard, int waitMs);

    MultiTask::TaskThread *uiTaskThread = nullptr;
    MultiTask::TaskThread *workTaskThread = nullptr;
    MultiTask::TaskThread *reportTaskThread = nullptr;
    ZqLiteApplicationEvent *applicationEvent = nullptr;
    CoreApplication *coreApp = nullptr;
    IpcSvrProxy *ipcProxy = nullptr;
    ZqLiteMainWindow *mainWindow = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    TrayWatch *trayWatch = nullptr;
    bool mainWindowShown = false;
    bool controlled = false;
    QString controllerName;
    QTimer *heartbeatTimer = nullptr;
    QTimer *signalRetryTimer = nullptr;
    int signalRetryCountdown = 0;
    QPointer<ZqLiteOverlay> quitOverlay;
    ZqLiteQuitDialog *quitDialog = nullptr;
    ClipboardManager *clipboardManager = nullptr;
    DragDropManager *dragDropManager = nullptr;
    QString remoteDownloadPath;
    QString controllerClientVersion;
    int32_t controllerClientType = -1;

    int heartbeatIntervalMs = kHeartbeatIntervalMs;
    int showWaitMs = kShowWaitMs;
    int signalRetryIntervalMs = kSignalRetryIntervalMs;
    int finishStartUpFallbackMs = kFinishStartUpFallbackMs;
    int serviceWaitMs = kServiceWaitMs;
    bool serviceStartFailed = false;
    int trayWatchIntervalMs = TrayWatch::kDefaultIntervalMs;
    bool startUpFinished = false;
    std::shared_ptr<ShowGuard> showGuard;
    std::mutex taskThreadsMutex;
};
