/*
 * Runs the client from start-up to quit: it owns the main window, the tray, three task threads and
 * the core application, and reacts to the events of the local service. init builds these in order
 * and leaves the rest to finishStartUp, which runs after the window's first show or a fallback
 * delay. A successful guest login is what normally brings the window up, through a handshake on a
 * pool thread. Service events keep the controlled state, the stored controller details and the
 * signalling countdown, and handlers queue work onto the application's thread where it must run
 * later. The destructor takes everything down in a fixed order.
 */
#include "zq_lite/app/zq_lite_application.h"

#include <filesystem>

#include <Poco/Delegate.h>
#include <Poco/JSON/Parser.h>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QThreadPool>
#include <QTimer>

#include "base/log/log.h"
#include "base/log/rotating_log.h"
#include "base/multitask/task_thread.h"
#include "base/tsan_annotations.h"
#include "biz_common/utils/machine_utils.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "ipc/ipc_api.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/coreapp/utils/global_config.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "orvo_guest/common/upgrade_event_report.h"
#include "platform/host_desktop.h"
#include "platform/json_depth.h"
#include "platform/named_event.h"
#include "platform/user_folders.h"
#include "tallyx/sdk.h"
#include "zq_lite/app/startup_warm_up.h"
#include "zq_lite/app/tray_menu_widget.h"
#include "zq_lite/clipboard/clipboard_manager.h"
#include "zq_lite/drag_drop/dragdropmanager.h"
#include "zq_lite/homepage/zq_lite_main_window.h"
#include "zq_lite/homepage/zq_lite_quit_dialog.h"
#include "zq_lite/notifycenter/notifyboxmanager.h"
#include "zq_lite/official/zq_lite_overlay.h"
#include "zq_lite/reportconfig/report_config_center.h"

namespace {

constexpr char kTrayToolTip[] = "KelvoraOrvo远程 精简版";
// Both names serve as keys of the query in queryAbilityMaps and as lookup keys for its answer in
// applyAbilityMaps.
constexpr char kControlledAbilityMap[] = "controlled_ability_map";
constexpr char kControllerAbilityMap[] = "controller_ability_map";

} // namespace

// ---- ZqLiteApplicationEvent ----

void ZqLiteApplicationEvent::postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    // Without an application the task is dropped silently; the same holds for the other two post
    // methods.
    if (app_) {
        app_->postTask(ZqLiteApplication::TaskThreadSlot::Ui, task, delayMs, repeat);
    }
}

void ZqLiteApplicationEvent::postWorkTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    if (app_) {
        app_->postTask(ZqLiteApplication::TaskThreadSlot::Work, task, delayMs, repeat);
    }
}

void ZqLiteApplicationEvent::postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    if (app_) {
        app_->postTask(ZqLiteApplication::TaskThreadSlot::Report, task, delayMs, repeat);
    }
}

// ---- ZqLiteApplication ----

ZqLiteApplication::ZqLiteApplication(int &argc, char **argv)
    : SingleApplication(argc, argv), showGuard(std::make_shared<ShowGuard>()) {
    // Handshake workers hold the guard by shared pointer and may outlive the application, so they
    // reach it only through this field, under the guard's mutex.
    showGuard->app = this;
    // A filter on the application object sees the events of all objects in the GUI thread.
    // eventFilter depends on that both to run posted functions and to notice the main window's
    // first show.
    installEventFilter(this);
    // Only the quit flow ends the program: a helper window (a save's progress
    // window before the main window was ever shown) may close as the last one.
    setQuitOnLastWindowClosed(false);
}

// The order matters throughout. Workers are cut off first, then the objects that use the core
// application go, then the task threads, and the core application last of the large parts. Moving
// a step up can leave a running task or event handler with a deleted object.
ZqLiteApplication::~ZqLiteApplication() {
    {
        // A handshake worker that still waits finds no application afterwards.
        std::lock_guard<std::mutex> lock(showGuard->mutex);
        showGuard->app = nullptr;
    }
    removeEventFilter(this);
    // The drag-and-drop manager shares the clipboard manager's engine: it goes first.
    delete dragDropManager;
    dragDropManager = nullptr;
    delete clipboardManager;
    clipboardManager = nullptr;
    if (ipcProxy) {
        // The proxy comes from the core application, so the handlers are taken off while that
        // still exists; afterwards no service event can reach a half-destroyed object.
        unsubscribeProxyEvents();
    }
    delete trayIcon;
    trayIcon = nullptr;
    delete mainWindow;
    mainWindow = nullptr;
    // The task threads end before the core application: a drained task may still
    // reach the core application or its models, which must exist then.
    stopTaskThreads();
    if (coreApp) {
        // The counting client's own threads (its timer above all) would
        // otherwise run until its static instance goes, among static objects
        // they use that may be gone by then. The report thread, its only
        // other user, has ended above.
        tallyx::Sdk::GetInstance().Shutdown();
        coreApp->uninit();
        delete coreApp;
        coreApp = nullptr;
        ipcProxy = nullptr;
    }
    // The core application was given this pointer in initCoreApp, so it is deleted only after the
    // core application.
    delete applicationEvent;
    applicationEvent = nullptr;
}

void ZqLiteApplication::initLogFolder() {
    const std::u16string base = GlobalConfig::getLogDir(u"client", true);
    if (base.empty()) {
        // No private log folder (the reason went to the console): the log
        // stays there rather than in a folder others could read.
        return;
    }
    // initLog makes the folder, private like the ones above it.
    initLog(base + u"/Log");
}

// Call it once, after construction. The main window is created here but not shown: the login
// handshake shows it, or onServiceWaitOver does when the service stays away. The warm-up object
// lives until the end of this method, and its destructor then waits for any worker still busy.
void ZqLiteApplication::init() {
    StartUpWarmUp warmUp{QString::fromLatin1(kIconPath)};
    initLogFolder();
    LOG_INFO(LogModule::Global) << "ZqLiteApplication::init()";
    // The host main decided goes to the log before anything depends on it.
    platform::hostDesktop();
    // The threads must exist before the core application does, because postTask drops a task whose
    // thread has not been created.
    startTaskThreads();
    checkAndStartService();
    initCoreApp();

    const bool testEnv = isReportTestEnv();
    // The second argument is the opposite of the test flag: a test environment passes false, any
    // other passes true.
    DataReport::init("lite", !testEnv);
    Upgrade::installUpgradeEventReporting();
    LOG_INFO(LogModule::Global) << "DataReport SDK initialized, isRelease=" << (testEnv ? 0 : 1);

    // Limits the report centre applies go on to the service (command 20).
    startReportConfig();

    // setupTray later takes the tray's icon from windowIcon(), so this has to be set before
    // finishStartUp runs.
    setWindowIcon(warmUp.takeIcon());

    // The notification manager is a singleton that keeps the callback, so the callback checks
    // whether the application still exists.
    QPointer<ZqLiteApplication> self(this);
    NotifyCenter::NotifyBoxManager::instance()->setDisconnectCallback([self](const QString &deviceId) {
        if (self) {
            self->onNotifyDisconnectRequested(deviceId);
        }
    });

    mainWindow = new ZqLiteMainWindow();
    connect(mainWindow, &ZqLiteMainWindow::quitRequested, this, &ZqLiteApplication::showQuitDialog);
    connect(mainWindow, &ZqLiteMainWindow::disconnectAllRequested, this, &ZqLiteApplication::onDisconnectAllRequested);

    // Minimising to the tray needs a tray; the desktop may gain or lose one.
    trayWatch = new TrayWatch(this);
    // The watch signals only changes, so the window has to be told the first answer directly.
    mainWindow->setTrayAvailable(trayWatch->isAvailable());
    connect(trayWatch, &TrayWatch::availabilityChanged, this, &ZqLiteApplication::onTrayAvailabilityChanged);
    trayWatch->start(trayWatchIntervalMs);
    // Closing the last window does not end the program, so without a tray a hidden main window
    // would leave the user no way back to it.
    connect(this, &QGuiApplication::lastWindowClosed, this, &ZqLiteApplication::keepMainWindowReachable);

    // The rest waits for the first show (the event filter) or, when the window
    // stays hidden (no guest login yet), for the fallback.
    QTimer::singleShot(finishStartUpFallbackMs, this, &ZqLiteApplication::finishStartUp);
    // The window appears after the guest login, which only the service gives:
    // without it a person would see nothing happen and not know why. A service
    // that could not even be started (none is installed) is not waited for.
    QTimer::singleShot(serviceStartFailed ? 0 : serviceWaitMs, this, &ZqLiteApplication::onServiceWaitOver);
}

// Runs once, when the waiting time is over. A connected proxy means the normal login path is under
// way and nothing is done. Otherwise the window shows the notice, and it is brought up only if it
// has never been shown, so a window the user has since hidden stays hidden.
void ZqLiteApplication::onServiceWaitOver() {
    if (!mainWindow || (ipcProxy && ipcProxy->isConnected())) {
        return;
    }
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: the local service is not running; the main window says so";
    mainWindow->showServiceNotRunning();
    if (!mainWindowShown) {
        showMainWindow();
    }
}

// Both the first show of the main window and the fallback timer lead here; the flag makes the
// later of the two do nothing, so the tray icon and the heartbeat are set up once.
void ZqLiteApplication::finishStartUp() {
    if (startUpFinished) {
        return;
    }
    startUpFinished = true;
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: finishing start-up after the first window";
    startReportThread();
    queryAbilityMaps();
    setupTray();
    startHeartbeatReport();
}

void ZqLiteApplication::startTaskThreads() {
    // Other threads read the same three pointers in postTask, so they change only under this
    // mutex.
    std::lock_guard<std::mutex> lock(taskThreadsMutex);
    if (!uiTaskThread) {
        uiTaskThread = new MultiTask::TaskThread(false, true, this);
    }
    if (!workTaskThread) {
        workTaskThread = new MultiTask::TaskThread(true, false, this);
    }
    if (!reportTaskThread) {
        reportTaskThread = new MultiTask::TaskThread(true, false, this);
    }
    uiTaskThread->start(QThread::InheritPriority);
    workTaskThread->start(QThread::InheritPriority);
    // The report thread queues from now on and runs once the first window is up.
}

void ZqLiteApplication::startReportThread() {
    std::lock_guard<std::mutex> lock(taskThreadsMutex);
    // Called by finishStartUp and again by stopTaskThreads, so a thread that already runs is left
    // alone. After the pointers have been cleared the call has no effect.
    if (reportTaskThread && !reportTaskThread->isRunning()) {
        reportTaskThread->start(QThread::InheritPriority);
    }
}

void ZqLiteApplication::stopTaskThreads() {
    // What the report thread queued before the program ended is still delivered.
    startReportThread();
    MultiTask::TaskThread *threads[3];
    {
        // Posts that come after this point are dropped; a task that runs while
        // the threads stop may still post without blocking on them.
        std::lock_guard<std::mutex> lock(taskThreadsMutex);
        threads[0] = uiTaskThread;
        threads[1] = workTaskThread;
        threads[2] = reportTaskThread;
        uiTaskThread = workTaskThread = reportTaskThread = nullptr;
    }
    // The mutex is free again here. A task that posts while it is being waited for can therefore
    // take it, finds a null pointer and carries on, where holding the mutex would make the two
    // wait for each other.
    for (MultiTask::TaskThread *thread : threads) {
        if (thread) {
            thread->stop();
            delete thread;
        }
    }
}

void ZqLiteApplication::postTask(TaskThreadSlot slot, const std::function<void()> &task, uint32_t delayMs,
                                 bool repeat) {
    // The lock covers addTask as well as the choice of thread: stopTaskThreads cannot clear the
    // pointer and delete the thread between the two.
    std::lock_guard<std::mutex> lock(taskThreadsMutex);
    MultiTask::TaskThread *thread = slot == TaskThreadSlot::Ui     ? uiTaskThread
                                    : slot == TaskThreadSlot::Work ? workTaskThread
                                                                   : reportTaskThread;
    if (thread) {
        thread->addTask(task, delayMs, repeat);
    }
}

bool ZqLiteApplication::eventFilter(QObject *watched, QEvent *event) {
    // dispatch reads the type itself, after the hand-off from the posting
    // thread: reading it here first would be a read before that hand-off.
    if (MultiTask::FunctionEvent::dispatch(event)) {
        // A posted function has been run by dispatch, so the event is consumed and goes no
        // further.
        return true;
    }
    if (event->type() == QEvent::Show && watched == mainWindow) {
        // Once set, this stays set even when the window is hidden again. It separates a window
        // that is waiting for the login from one the user has put away.
        mainWindowShown = true;
    }
    if (!startUpFinished && event->type() == QEvent::Show && watched == mainWindow) {
        // Queued, so the window is mapped before the rest of the start-up runs.
        QTimer::singleShot(0, this, &ZqLiteApplication::finishStartUp);
    }
    return SingleApplication::eventFilter(watched, event);
}

// Handlers are subscribed before the service is started and before the connection attempt at the
// end, so an early event finds its receiver. The clipboard manager precedes the drag-and-drop
// manager, which borrows its clipboard.
void ZqLiteApplication::initCoreApp() {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication::initCoreApp()";
    applicationEvent = new ZqLiteApplicationEvent(this);
    coreApp = new CoreApplication();
    coreApp->setApplicationEvent(applicationEvent);
    ipcProxy = coreApp->getIpcSvrProxy();
    if (ipcProxy) {
        subscribeProxyEvents();
    }

    if (!isServiceRunning()) {
        LOG_INFO(LogModule::Global) << "Service not running, starting via IpcSvrProxy::startService()";
        if (ipcProxy && !ipcProxy->startService()) {
            LOG_ERROR(LogModule::Global) << "ZqLiteApplication::startService Failed!";
            // init reads this flag after the call and then shows the service notice without the
            // usual waiting time.
            serviceStartFailed = true;
        }
    }

    clipboardManager = new ClipboardManager(this);

    // A configured or installed copy of the flag defaults comes first; the
    // build tree keeps them beside (or above) the program.
    const auto deployed = platform::deploymentFolderFor("txt/client.json");
    const QString flagFolder =
        deployed ? QString::fromStdString(deployed->string()) : featureFlagFolder(applicationDirPath());
    // Instance 0 holds the flags of the controlled side and instance 1 those of the controller
    // side; queryAbilityMaps uses the same numbers. Both start from the same folder and differ
    // only once the service's maps have been applied.
    PublicModule::FeatureFlagConfig::getInstance(0)->initConfig(flagFolder);
    PublicModule::FeatureFlagConfig::getInstance(1)->initConfig(flagFolder);

    dragDropManager = new DragDropManager(this);
    if (clipboardManager) {
        dragDropManager->setControlledClipboard(clipboardManager->getClipboard());
    }

    if (ipcProxy) {
        // This comes last because a connection can set off onIpcConnected, which uses what was
        // built above.
        ipcProxy->tryConnectServer();
    }
}

void ZqLiteApplication::queryAbilityMaps() {
    // The answer arrives on a request thread; the flag tables belong to the GUI thread.
    QPointer<ZqLiteApplication> self(this);
    VrelBusinessFacade::queryConfigures(
        {kControlledAbilityMap, kControllerAbilityMap}, [self](const QueryMultiConfigureResponse &response) {
            // The response is only a reference for the length of this call, while the queued
            // function runs later, so the map is copied.
            const auto configures = response.configures;
            // The call is queued to qApp and self is tested inside it, so the test runs on the
            // thread where the application is destroyed and not on the request thread.
            QMetaObject::invokeMethod(qApp, base::tsanHandOff([self, configures] {
                                          if (self) {
                                              applyAbilityMaps(configures,
                                                               *PublicModule::FeatureFlagConfig::getInstance(0),
                                                               *PublicModule::FeatureFlagConfig::getInstance(1));
                                          }
                                      }),
                                      Qt::QueuedConnection);
        });
}

// The result is the folder that contains "txt", not "txt" itself. For "/opt/demo/bin" it is that
// folder when "/opt/demo/bin/txt" is a directory, otherwise "/opt/demo/bin/..", without checking
// whether that one holds the files.
QString featureFlagFolder(const QString &applicationDir) {
    const QString folder = QDir(applicationDir).absolutePath();
    if (QFileInfo(folder + "/txt").isDir()) {
        return folder;
    }
    return folder + "/..";
}

// A key that is absent or has an empty value leaves that side's flags as they are, so a partial
// answer updates one side and keeps the defaults on the other.
void applyAbilityMaps(const std::map<std::string, std::string> &configures,
                      PublicModule::FeatureFlagConfig &controlledSide,
                      PublicModule::FeatureFlagConfig &controllerSide) {
    const auto controlled = configures.find(kControlledAbilityMap);
    if (controlled != configures.end() && !controlled->second.empty()) {
        controlledSide.updateFlagConfig(QString::fromStdString(controlled->second));
    }
    const auto controller = configures.find(kControllerAbilityMap);
    if (controller != configures.end() && !controller->second.empty()) {
        controllerSide.updateFlagConfig(QString::fromStdString(controller->second));
    }
}

// Each handler added here needs its counterpart in unsubscribeProxyEvents, or the proxy would keep
// a delegate to a destroyed application.
void ZqLiteApplication::subscribeProxyEvents() {
    ipcProxy->connectedEvent += Poco::delegate(this, &ZqLiteApplication::onIpcConnected);
    ipcProxy->disconnectedEvent += Poco::delegate(this, &ZqLiteApplication::onIpcDisconnected);
    ipcProxy->userLoginResultEvent += Poco::delegate(this, &ZqLiteApplication::onUserLoginResult);
    ipcProxy->remoteAssistCodeEvent += Poco::delegate(this, &ZqLiteApplication::onRemoteAssistCode);
    ipcProxy->controlledStateEvent += Poco::delegate(this, &ZqLiteApplication::onControlledStateResponse);
    ipcProxy->controlledConnectedEvent += Poco::delegate(this, &ZqLiteApplication::onControlledConnected);
    ipcProxy->controlledDisconnectedEvent += Poco::delegate(this, &ZqLiteApplication::onControlledDisconnected);
    ipcProxy->messagePushEvent += Poco::delegate(this, &ZqLiteApplication::onMessagePush);
    ipcProxy->signalServerStateEvent += Poco::delegate(this, &ZqLiteApplication::onSignalServerState);
    ipcProxy->remoteDownloadPathEvent += Poco::delegate(this, &ZqLiteApplication::onRemoteDownloadPath);
    ipcProxy->controllerClientInfoEvent += Poco::delegate(this, &ZqLiteApplication::onControllerClientInfo);
}

// Poco finds the entry to remove by comparing target and method, so a freshly made delegate equal
// to the subscribed one is enough. The caller checks that the proxy is not null.
void ZqLiteApplication::unsubscribeProxyEvents() {
    ipcProxy->connectedEvent -= Poco::delegate(this, &ZqLiteApplication::onIpcConnected);
    ipcProxy->disconnectedEvent -= Poco::delegate(this, &ZqLiteApplication::onIpcDisconnected);
    ipcProxy->userLoginResultEvent -= Poco::delegate(this, &ZqLiteApplication::onUserLoginResult);
    ipcProxy->remoteAssistCodeEvent -= Poco::delegate(this, &ZqLiteApplication::onRemoteAssistCode);
    ipcProxy->controlledStateEvent -= Poco::delegate(this, &ZqLiteApplication::onControlledStateResponse);
    ipcProxy->controlledConnectedEvent -= Poco::delegate(this, &ZqLiteApplication::onControlledConnected);
    ipcProxy->controlledDisconnectedEvent -= Poco::delegate(this, &ZqLiteApplication::onControlledDisconnected);
    ipcProxy->messagePushEvent -= Poco::delegate(this, &ZqLiteApplication::onMessagePush);
    ipcProxy->signalServerStateEvent -= Poco::delegate(this, &ZqLiteApplication::onSignalServerState);
    ipcProxy->remoteDownloadPathEvent -= Poco::delegate(this, &ZqLiteApplication::onRemoteDownloadPath);
    ipcProxy->controllerClientInfoEvent -= Poco::delegate(this, &ZqLiteApplication::onControllerClientInfo);
}

void ZqLiteApplication::setupTray() {
    trayIcon = new QSystemTrayIcon(this);
    // The icon file holds nine sizes, all decoded when it is read: it is read once.
    trayIcon->setIcon(windowIcon());
    trayIcon->setToolTip(QString::fromUtf8(kTrayToolTip));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &ZqLiteApplication::onTrayActivated);
    trayIcon->setVisible(true);
}

void ZqLiteApplication::onTrayAvailabilityChanged(bool available) {
    // The window gets the new state before keepMainWindowReachable is called, because that method
    // asks the window whether a tray is available.
    if (mainWindow) {
        mainWindow->setTrayAvailable(available);
    }
    if (available && trayIcon) {
        // Shown again, so the icon docks into the tray that has just appeared.
        trayIcon->setVisible(false);
        trayIcon->setVisible(true);
    }
    if (!available) {
        keepMainWindowReachable();
    }
}

// Acts only on a window that has been shown before, is hidden now and has no tray to return from.
// A window still waiting for the login is left hidden. Minimising gives it a task bar entry
// without putting it in front of the user's work.
void ZqLiteApplication::keepMainWindowReachable() {
    if (!mainWindow || !mainWindowShown || mainWindow->isTrayAvailable() || mainWindow->isVisible()) {
        return;
    }
    LOG_INFO(LogModule::Global) << "no system tray: the hidden main window goes to the task bar";
    mainWindow->showMinimized();
}

void ZqLiteApplication::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // A single click or a middle click on the icon does nothing.
    if (reason == QSystemTrayIcon::DoubleClick) {
        activateMainWindow(false);
    } else if (reason == QSystemTrayIcon::Context) {
        openTrayMenu();
    }
}

void ZqLiteApplication::openTrayMenu() {
    // The menu has no parent and no owner here: it deletes itself when it closes, after a choice
    // or on losing the focus.
    auto *menu = new TrayMenuWidget();
    menu->setItems({{":/zq_lite/tray/app_show_window.svg", QString::fromUtf8("显示主界面"), false},
                    {":/zq_lite/tray/app_quit.svg", QString::fromUtf8("退出"), false}});
    // The index is the position in the list above, so reordering the entries means changing these
    // cases too.
    connect(menu, &TrayMenuWidget::itemClicked, this, [this](int index) {
        if (index == 0) {
            activateMainWindow(false);
        } else if (index == 1) {
            // The quit dialog is shown in an overlay on the main window, so the window has to be
            // visible first.
            activateMainWindow(false);
            showQuitDialog();
        }
    });
    menu->popupAt(QCursor::pos());
}

void ZqLiteApplication::reportHeartbeat() {
    // The same event goes out on two separate reporting channels.
    VrelBusinessFacade::reportEvent(kHeartbeatEvent, 0, "", {{"SoftwareVersionType", "lite"}});
    DataReport::reportBareEvent(kHeartbeatEvent, true, 3);
}

void ZqLiteApplication::startHeartbeatReport() {
    // The timer first fires after a full interval, so the first heartbeat is sent by hand.
    reportHeartbeat();
    LOG_INFO(LogModule::Global) << "client_heart_beat (initial) - reported to VrelBusiness & DataReport";
    if (!heartbeatTimer) {
        heartbeatTimer = new QTimer(this);
        connect(heartbeatTimer, &QTimer::timeout, this, &ZqLiteApplication::reportHeartbeat, Qt::DirectConnection);
        heartbeatTimer->start(heartbeatIntervalMs);
    }
}

void ZqLiteApplication::activateMainWindow(bool hideFirst) {
    if (!mainWindow) {
        return;
    }
    if (hideFirst) {
        mainWindow->hide();
    }
    // showNormal also brings back a minimised window. showMainWindow calls show instead, which
    // keeps the window's current state.
    mainWindow->showNormal();
    mainWindow->raise();
    mainWindow->activateWindow();
    forceForegroundWindow(mainWindow);
}

void ZqLiteApplication::showMainWindow() {
    if (!mainWindow) {
        return;
    }
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
    forceForegroundWindow(mainWindow);
}

// The overlay and the dialog are built on first use and then kept. Asking again while the overlay
// is visible only raises it.
void ZqLiteApplication::showQuitDialog() {
    if (quitOverlay && quitOverlay->isVisible()) {
        quitOverlay->raise();
        return;
    }
    if (!quitOverlay) {
        quitOverlay = new ZqLiteOverlay(mainWindow);
    }
    if (!quitDialog) {
        quitDialog = new ZqLiteQuitDialog();
        // The connections are made together with the dialog. Made on every call, they would pile
        // up and one confirmation would run stopServiceAndQuit several times.
        connect(quitDialog, &ZqLiteQuitDialog::confirmed, this, [this] {
            if (quitOverlay) {
                quitOverlay->hideOverlay();
            }
            stopServiceAndQuit();
        });
        connect(quitDialog, &ZqLiteQuitDialog::cancelled, this, [this] {
            if (quitOverlay) {
                quitOverlay->hideOverlay();
            }
        });
    }
    quitOverlay->showWithContent(quitDialog);
}

// Order matters: a running session is ended first, while the service still listens, then the
// closing of the link is announced as expected, and only then is the service stopped. The objects
// themselves are released later, by the destructor, once the event loop has returned.
void ZqLiteApplication::stopServiceAndQuit() {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Stopping service and quitting";
    NotifyCenter::NotifyBoxManager::instance()->forceCloseAllWindow();
    if (controlled && ipcProxy) {
        ipcProxy->sendReqTerminateControlledConnection();
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: Sent terminate controlled connection request";
        // The stop codes below reach the service at once, by another way: a
        // request still queued behind earlier frames would be dropped with the
        // stopped server, and the session would not be ended.
        if (!IPCApi::instance().flushClient(kQuitFlushMs)) {
            LOG_WARN(LogModule::Global) << "ZqLiteApplication: the terminate request may not have reached the service";
        }
    }
    // The service closes our pipe when it stops: that is our doing, not a fault of the link.
    IPCApi::instance().expectServerClose();
    controlServerProcess(false);
    stopService();
    // Needed explicitly, since the constructor turned off quitting with the last window.
    QCoreApplication::quit();
}

// ---- Reactions to the service's events ----

void ZqLiteApplication::onIpcConnected(const void *) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: IPC Connected to Server";
    if (mainWindow) {
        mainWindow->hideServiceNotRunning();
    }
    // The service may already be in a session when this program connects, so the state is asked
    // for; the answer arrives in onControlledStateResponse.
    if (ipcProxy) {
        ipcProxy->sendReqQueryControlledState();
    }
    if (coreApp) {
        coreApp->syncAutoRunSetting();
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: Triggering autoLogin";
        // The result comes back through onUserLoginResult, which on a guest login brings up the
        // window.
        coreApp->getLoginModel()->autoLogin();
    }
}

void ZqLiteApplication::onIpcDisconnected(const void *) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: IPC Disconnected from Server";
    // The signalling countdown ends in a request to the service, which is gone:
    // the bar now says that the service is not running.
    stopSignalRetryTimer();
    if (mainWindow) {
        // The shown device id and code came from the service, so they are cleared with the
        // connection.
        mainWindow->resetRemoteAssistInfo();
        mainWindow->showServiceNotRunning();
    }
}

void ZqLiteApplication::onUserLoginResult(const void *, UserLogin::UserLoginInfo &info) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: onUserLoginResult loginType=" << info.loginType
                                << " isSuccess=" << (info.isLoginSuccess ? 1 : 0);
    // Failed logins and other login types do not show the window.
    if (info.loginType != LoginModel::kGuestLogined || !info.isLoginSuccess) {
        return;
    }
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: autoLogin kGuestLogined success, signal ready and show window";
    std::shared_ptr<ShowGuard> guard = showGuard;
    const int waitMs = showWaitMs;
    // The handshake may block for the whole of waitMs, so it runs on a pool thread. It gets copies
    // of the guard and the time and never touches this object directly.
    QThreadPool::globalInstance()->start(base::tsanHandOff([guard, waitMs] { signalReadyAndWaitShow(guard, waitMs); }));
}

void ZqLiteApplication::signalReadyAndWaitShow(const std::shared_ptr<ShowGuard> &guard, int waitMs) {
    // Runs on a pool worker: it touches nothing of the application but the guard.
    try {
        // An event that nobody has created is skipped. If the show event is missing there is no
        // wait, and the window comes up at once.
        if (auto ready = platform::NamedEvent::open(kReadyEventName, platform::NamedEvent::kModifyState)) {
            LOG_INFO(LogModule::Global) << "ZqLiteApplication: SetEvent ZqLiteReadyEvent";
            ready->set();
        }
        if (auto show = platform::NamedEvent::open(kShowEventName, platform::NamedEvent::kSynchronize)) {
            // The result is not looked at: a signal and a timeout both lead to the window being
            // shown, so a partner that never answers delays it by at most waitMs.
            show->wait(std::chrono::milliseconds(waitMs));
        }
        std::lock_guard<std::mutex> lock(guard->mutex);
        // The application cannot go away while the guard is held; a call queued
        // to it is dropped if it goes away before the call runs.
        if (ZqLiteApplication *app = guard->app) {
            QMetaObject::invokeMethod(app, base::tsanHandOff([app] { app->showMainWindow(); }), Qt::QueuedConnection);
        }
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "ZqLiteApplication: ready/show handshake failed: " << e.what();
    }
}

void ZqLiteApplication::onRemoteAssistCode(const void *, remote_assist::RemoteAssistSettingInfo &info) {
    // Only the device id is logged; the code is kept out of the log.
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Remote assist code received"
                                << ", deviceId:" << info.remote_device_id;
    if (mainWindow) {
        mainWindow->updateRemoteAssistInfo(QString::fromStdString(info.remote_device_id),
                                           QString::fromStdString(info.code));
    }
}

void ZqLiteApplication::onSignalServerState(SignalServerState &state) {
    const bool success = state.state;
    const int32_t errorCode = state.errorCode;
    LOG_INFO(LogModule::Global) << "[SignalState] success=" << (success ? 1 : 0) << ", errorCode=" << errorCode;
    QPointer<ZqLiteApplication> self(this);
    // The two values are copied and handed to the application's thread, because the retry timer
    // must be started and stopped in the thread it belongs to.
    QMetaObject::invokeMethod(this, base::tsanHandOff([self, success, errorCode] {
                                  if (self) {
                                      self->applySignalServerState(success, errorCode);
                                  }
                              }),
                              Qt::QueuedConnection);
}

void ZqLiteApplication::applySignalServerState(bool success, int32_t errorCode) {
    if (success) {
        stopSignalRetryTimer();
        if (mainWindow) {
            mainWindow->hideDisconnectBar();
        }
        LOG_INFO(LogModule::Global) << "[SignalState] Signal server connected, retry timer stopped";
        return;
    }
    // The countdown that is running goes on. If each repeated failure restarted it, frequent
    // reports could keep it from ever reaching the reconnect request.
    if (signalRetryTimer && signalRetryTimer->isActive()) {
        LOG_INFO(LogModule::Global) << "[SignalState] Signal server disconnected (errorCode=" << errorCode
                                    << "), but retry timer already running, ignoring";
        return;
    }
    LOG_INFO(LogModule::Global) << "[SignalState] Signal server disconnected, errorCode=" << errorCode;
    if (mainWindow) {
        mainWindow->resetRemoteAssistInfo();
        mainWindow->showDisconnectBar(kSignalRetrySeconds);
    }
    startSignalRetryTimer();
}

void ZqLiteApplication::startSignalRetryTimer() {
    if (!signalRetryTimer) {
        signalRetryTimer = new QTimer(this);
        signalRetryTimer->setInterval(signalRetryIntervalMs);
        connect(signalRetryTimer, &QTimer::timeout, this, &ZqLiteApplication::onSignalRetryTick);
    }
    // The count is set on every call, even for a running timer, while the timer itself is created
    // once and then reused.
    signalRetryCountdown = kSignalRetrySeconds;
    if (signalRetryTimer->isActive()) {
        return;
    }
    LOG_INFO(LogModule::Global) << "[SignalRetry] Starting 15s retry countdown";
    signalRetryTimer->start();
}

// Each tick shows the count and then lowers it. Starting from 3, three ticks show 3, 2 and 1, and
// the fourth finds 0 and sends the request.
void ZqLiteApplication::onSignalRetryTick() {
    if (signalRetryCountdown > 0) {
        LOG_INFO(LogModule::Global) << "[SignalRetry] Countdown:" << signalRetryCountdown;
        if (mainWindow) {
            mainWindow->setDisconnectCountdown(signalRetryCountdown);
        }
        --signalRetryCountdown;
        return;
    }
    LOG_INFO(LogModule::Global) << "[SignalRetry] Countdown finished, sending reconnect request";
    // Stopped before the request goes out: with the timer inactive, another failure report is
    // accepted by applySignalServerState and starts a new countdown.
    stopSignalRetryTimer();
    if (ipcProxy) {
        ipcProxy->sendReqReconnectSignalServer();
    }
}

void ZqLiteApplication::stopSignalRetryTimer() {
    if (signalRetryTimer && signalRetryTimer->isActive()) {
        signalRetryTimer->stop();
        LOG_INFO(LogModule::Global) << "[SignalRetry] Timer stopped";
    }
    signalRetryCountdown = 0;
}

void ZqLiteApplication::onControlledStateResponse(const void *, bool &isControlled) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Controlled state response:" << (isControlled ? 1 : 0);
    // A positive answer only sets the flag. The window switches to the controlled view in
    // onMessagePush, which has the controller's details.
    controlled = isControlled;
    if (!controlled && mainWindow) {
        mainWindow->switchToNormal();
    }
}

void ZqLiteApplication::onControlledConnected(const void *, const std::string &device) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Controlled connected, device:" << device;
    controlled = true;
}

// Reached from the proxy's event and also from onMessagePush when a push names no controller, so
// it may run twice for one session. The second run finds the flag already false and shows no
// further notice; the other steps are repeated.
void ZqLiteApplication::onControlledDisconnected(const void *) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Controlled disconnected";
    if (dragDropManager) {
        QPointer<DragDropManager> manager(dragDropManager);
        QMetaObject::invokeMethod(this, base::tsanHandOff([manager] {
                                      if (manager) {
                                          manager->stopMonitoring();
                                      }
                                  }),
                                  Qt::QueuedConnection);
    }
    remoteDownloadPath.clear();
    controllerClientVersion.clear();
    // The stored details belong to the session that has ended. Clearing them keeps the next
    // onMessagePush from handing the previous controller's version or download path to the
    // drag-and-drop manager.
    controllerClientType = -1;
    if (controlled) {
        // The name is read when the notice is built; it is not cleared here.
        QMetaObject::invokeMethod(this,
                                  base::tsanHandOff([this] { showControlledNotify(false, controllerName, QString()); }),
                                  Qt::QueuedConnection);
    }
    // Cleared only after the test above, which relies on the old value to decide about the notice.
    controlled = false;
    if (mainWindow) {
        mainWindow->switchToNormal();
    }
}

// There are three outcomes besides an exception. No value means the message is of another type or
// has no data; a value with an empty device id means nobody is connected; a filled value describes
// the controller. The status pointer must not be null, and it is written only once data has been
// found.
std::optional<ZqControllerInfo> parseDeviceInfoPush(const std::string &message, QString *status) {
    // Depth first: nothing recursive may see a deeper document.
    if (!platform::jsonNestingWithin(message)) {
        throw Poco::DataFormatException("nesting deeper than 64 levels");
    }
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(message);
    const Poco::JSON::Object::Ptr root = parsed.extract<Poco::JSON::Object::Ptr>();
    if (!root) {
        throw Poco::DataFormatException("root is not an object");
    }
    if (root->getValue<std::string>("type") != "device_info_changed") {
        return std::nullopt;
    }
    const Poco::JSON::Object::Ptr data = root->getObject("data");
    if (!data) {
        return std::nullopt;
    }
    ZqControllerInfo info;
    *status = data->has("status") ? QString::fromStdString(data->getValue<std::string>("status")) : QString();
    Poco::JSON::Array::Ptr participants = data->getArray("participants_info");
    Poco::JSON::Object::Ptr first;
    // Only the first participant counts. A missing list, an empty list and a first entry without a
    // device id all end as "no controller".
    if (participants && participants->size() > 0) {
        first = participants->getObject(0);
    }
    if (first && first->has("device_id")) {
        info.deviceId = QString::fromStdString(first->getValue<std::string>("device_id"));
    }
    if (!first || info.deviceId.isEmpty()) {
        return ZqControllerInfo{}; // no controller
    }
    if (first->has("alias")) {
        info.alias = QString::fromStdString(first->getValue<std::string>("alias"));
    }
    if (first->has("platform")) {
        info.platform = first->getValue<int>("platform");
    }
    if (first->has("user_join_type")) {
        const int join = first->getValue<int>("user_join_type");
        // Values 1 and 2 pass through and everything else becomes 0, so a 7 is stored as 0.
        info.joinType = join == 2 || join == 1 ? join : 0;
    }
    return info;
}

// Handles the pushes that tell who controls this machine. A named controller switches the window,
// prepares drag and drop and queues a notice; an empty device id is treated as the end of the
// session; other message types are ignored.
void ZqLiteApplication::onMessagePush(const void *, const std::string &message) {
    try {
        QString status;
        const std::optional<ZqControllerInfo> parsed = parseDeviceInfoPush(message, &status);
        if (!parsed) {
            return;
        }
        const ZqControllerInfo info = *parsed;
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: device_info_changed status=" << status.toStdString()
                                    << ", participants_device_id=" << info.deviceId.toStdString();
        if (info.deviceId.isEmpty()) {
            LOG_INFO(LogModule::Global)
                << "ZqLiteApplication: device_info_changed participants_device_id empty → disconnected";
            // Queued, so the clean-up runs from the event loop after this handler has returned.
            QMetaObject::invokeMethod(this, base::tsanHandOff([this] { onControlledDisconnected(nullptr); }),
                                      Qt::QueuedConnection);
            return;
        }
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: device_info_changed, alias=" << info.alias.toStdString()
                                    << ", platform=" << info.platform << ", joinType=" << info.joinType;
        controlled = true;
        // Kept for the notice at the end of the session, when the service no longer supplies the
        // name.
        controllerName = info.alias;
        if (mainWindow) {
            mainWindow->switchToControlled(info);
        }
        if (dragDropManager) {
            dragDropManager->setRemoteDeviceName(info.alias);
            // Only join type 2 turns assist mode on; 0 and 1 turn it off.
            dragDropManager->setAssistMode(info.joinType == 2);
            // The version and the download path arrive in events of their own, possibly before
            // this push. Their handlers store them, and they are passed on again here before
            // monitoring starts.
            if (!controllerClientVersion.isEmpty()) {
                dragDropManager->setControllerClientInfo(controllerClientType, controllerClientVersion);
            }
            if (!remoteDownloadPath.isEmpty()) {
                dragDropManager->setRemoteDownloadPath(remoteDownloadPath);
            }
            // The manager is tracked separately because the destructor deletes it before the
            // application object itself is gone.
            QPointer<DragDropManager> manager(dragDropManager);
            QMetaObject::invokeMethod(this, base::tsanHandOff([manager] {
                                          if (manager) {
                                              manager->startMonitoring();
                                          }
                                      }),
                                      Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            this, base::tsanHandOff([this, info] { showControlledNotify(true, info.alias, info.deviceId); }),
            Qt::QueuedConnection);
    } catch (const Poco::Exception &e) {
        // Caught before std::exception, its base class: displayText includes the message, while
        // what() gives just the kind of exception. A malformed push is logged and otherwise
        // dropped.
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: Failed to parse message push: " << e.displayText();
    } catch (const std::exception &e) {
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: Failed to parse message push: " << e.what();
    }
}

void ZqLiteApplication::onRemoteDownloadPath(const std::string &path) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Remote download path: " << path;
    // Stored even when there is no drag-and-drop manager; the end of the session clears it.
    remoteDownloadPath = QString::fromStdString(path);
    if (dragDropManager) {
        dragDropManager->setRemoteDownloadPath(remoteDownloadPath);
    }
}

// Translates the service's numbering into the one the drag-and-drop manager is given. The two
// overlap with different meanings: 3 from the service is iOS and becomes 1, while a result of 3
// stands for Windows. A number that is not listed becomes 0.
int32_t ZqLiteApplication::mapControllerClientType(int32_t serviceType) {
    switch (serviceType) {
    case 0:
        return 3; // Windows
    case 1:
        return 4; // macOS
    case 2:
        return 2; // Android
    case 3:
        return 1; // iOS
    case 4:
        return 5;
    default:
        return 0; // unspecified
    }
}

void ZqLiteApplication::onControllerClientInfo(IpcControllerClientInfo &info) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Controller client info: version=" << info.client_version
                                << ", type=" << info.client_type;
    // The translated type is stored, not the service's number, so onMessagePush can pass it on
    // without mapping it a second time.
    controllerClientType = mapControllerClientType(info.client_type);
    controllerClientVersion = QString::fromStdString(info.client_version);
    if (dragDropManager) {
        dragDropManager->setControllerClientInfo(controllerClientType, controllerClientVersion);
    }
}

void ZqLiteApplication::onDisconnectAllRequested() {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Disconnect all requested by user";
    if (ipcProxy) {
        ipcProxy->sendReqTerminateControlledConnection();
    }
}

void ZqLiteApplication::onNotifyDisconnectRequested(const QString &deviceId) {
    // The device id serves the log only; the request names no device and ends the controlled
    // connection as a whole.
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Disconnect requested from notify box, device:"
                                << deviceId.toStdString();
    if (ipcProxy) {
        ipcProxy->sendReqTerminateControlledConnection();
    }
}

// The flag only selects the notice's subtype. For a disconnection the caller passes the remembered
// name and an empty device id.
void ZqLiteApplication::showControlledNotify(bool connected, const QString &name, const QString &deviceId) {
    NotifyCenter::NotifyBoxInfo info;
    info.operateType = 0;
    info.notifyBoxType = NotifyCenter::kNotifyControlled;
    info.notifyBoxSubType =
        connected ? NotifyCenter::kSubControlledConnected : NotifyCenter::kSubControlledDisconnected;
    info.marjorName = name;
    info.minorName = deviceId;
    // This is true for both notices, so a disconnection is also reported as a success.
    info.success = true;
    LOG_INFO(LogModule::Global) << "ZqLiteApplication::showControlledNotify, connected=" << (connected ? 1 : 0)
                                << ", controllerName=" << name.toStdString();
    NotifyCenter::NotifyBoxManager::instance()->showNotifyBox(info);
}
