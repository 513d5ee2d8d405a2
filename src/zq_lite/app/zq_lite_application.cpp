#include "zq_lite/app/zq_lite_application.h"

#include <filesystem>

#include <Poco/Delegate.h>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QThreadPool>
#include <QTimer>

#include "base/log/log.h"
#include "base/log/rotating_log.h"
#include "base/multitask/task_thread.h"
#include "biz_common/utils/machine_utils.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/coreapp/utils/global_config.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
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
constexpr char kControlledAbilityMap[] = "controlled_ability_map";
constexpr char kControllerAbilityMap[] = "controller_ability_map";

} // namespace

// ---- ZqLiteApplicationEvent ----

void ZqLiteApplicationEvent::postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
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

ZqLiteApplication::ZqLiteApplication(int &argc, char **argv) : SingleApplication(argc, argv) {
    installEventFilter(this);
}

ZqLiteApplication::~ZqLiteApplication() {
    removeEventFilter(this);
    // The drag-and-drop manager shares the clipboard manager's engine: it goes first.
    delete dragDropManager;
    dragDropManager = nullptr;
    delete clipboardManager;
    clipboardManager = nullptr;
    if (ipcProxy) {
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
        coreApp->uninit();
        delete coreApp;
        coreApp = nullptr;
        ipcProxy = nullptr;
    }
    delete applicationEvent;
    applicationEvent = nullptr;
}

void ZqLiteApplication::initLogFolder() {
    const std::u16string base = GlobalConfig::getLogDir(u"client", true);
    std::filesystem::path folder = std::filesystem::path(QString::fromStdU16String(base).toStdString()) / "Log";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    initLog(QString::fromStdString(folder.string()).toStdU16String());
}

void ZqLiteApplication::init() {
    initLogFolder();
    LOG_INFO(LogModule::Global) << "ZqLiteApplication::init()";
    startTaskThreads();
    checkAndStartService();
    initCoreApp();

    const bool testEnv = isReportTestEnv();
    DataReport::init("lite", !testEnv);
    LOG_INFO(LogModule::Global) << "DataReport SDK initialized, isRelease=" << (testEnv ? 0 : 1);

    // Limits the report centre applies go on to the service (command 20).
    startReportConfig();

    setWindowIcon(QIcon(kIconPath));

    QPointer<ZqLiteApplication> self(this);
    NotifyCenter::NotifyBoxManager::instance()->setDisconnectCallback([self](const QString &deviceId) {
        if (self) {
            self->onNotifyDisconnectRequested(deviceId);
        }
    });

    mainWindow = new ZqLiteMainWindow();
    connect(mainWindow, &ZqLiteMainWindow::quitRequested, this, &ZqLiteApplication::showQuitDialog);
    connect(mainWindow, &ZqLiteMainWindow::disconnectAllRequested, this, &ZqLiteApplication::onDisconnectAllRequested);

    setupTray();
    startHeartbeatReport();
}

void ZqLiteApplication::startTaskThreads() {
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
    reportTaskThread->start(QThread::InheritPriority);
}

void ZqLiteApplication::stopTaskThreads() {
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
    for (MultiTask::TaskThread *thread : threads) {
        if (thread) {
            thread->stop();
            delete thread;
        }
    }
}

void ZqLiteApplication::postTask(TaskThreadSlot slot, const std::function<void()> &task, uint32_t delayMs,
                                 bool repeat) {
    std::lock_guard<std::mutex> lock(taskThreadsMutex);
    MultiTask::TaskThread *thread = slot == TaskThreadSlot::Ui     ? uiTaskThread
                                    : slot == TaskThreadSlot::Work ? workTaskThread
                                                                   : reportTaskThread;
    if (thread) {
        thread->addTask(task, delayMs, repeat);
    }
}

bool ZqLiteApplication::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == MultiTask::FunctionEvent::kType) {
        return MultiTask::FunctionEvent::dispatch(event);
    }
    return SingleApplication::eventFilter(watched, event);
}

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
        }
    }

    clipboardManager = new ClipboardManager(this);

    const QString flagFolder = featureFlagFolder(applicationDirPath());
    PublicModule::FeatureFlagConfig::getInstance(0)->initConfig(flagFolder);
    PublicModule::FeatureFlagConfig::getInstance(1)->initConfig(flagFolder);

    // The answer arrives on a request thread; the flag tables belong to the GUI thread.
    QPointer<ZqLiteApplication> self(this);
    VrelBusinessFacade::queryConfigures(
        {kControlledAbilityMap, kControllerAbilityMap}, [self](const QueryMultiConfigureResponse &response) {
            const auto configures = response.configures;
            QMetaObject::invokeMethod(
                qApp,
                [self, configures] {
                    if (self) {
                        applyAbilityMaps(configures, *PublicModule::FeatureFlagConfig::getInstance(0),
                                         *PublicModule::FeatureFlagConfig::getInstance(1));
                    }
                },
                Qt::QueuedConnection);
        });

    dragDropManager = new DragDropManager(this);
    if (clipboardManager) {
        dragDropManager->setControlledClipboard(clipboardManager->getClipboard());
    }

    if (ipcProxy) {
        ipcProxy->tryConnectServer();
    }
}

QString featureFlagFolder(const QString &applicationDir) {
    const QString folder = QDir(applicationDir).absolutePath();
    if (QFileInfo(folder + "/txt").isDir()) {
        return folder;
    }
    return folder + "/..";
}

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
    trayIcon->setIcon(QIcon(kIconPath));
    trayIcon->setToolTip(QString::fromUtf8(kTrayToolTip));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &ZqLiteApplication::onTrayActivated);
    trayIcon->setVisible(true);
}

void ZqLiteApplication::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) {
        activateMainWindow(false);
    } else if (reason == QSystemTrayIcon::Context) {
        openTrayMenu();
    }
}

void ZqLiteApplication::openTrayMenu() {
    auto *menu = new TrayMenuWidget();
    menu->setItems({{":/zq_lite/tray/app_show_window.svg", QString::fromUtf8("显示主界面"), false},
                    {":/zq_lite/tray/app_quit.svg", QString::fromUtf8("退出"), false}});
    connect(menu, &TrayMenuWidget::itemClicked, this, [this](int index) {
        if (index == 0) {
            activateMainWindow(false);
        } else if (index == 1) {
            activateMainWindow(false);
            showQuitDialog();
        }
    });
    menu->popupAt(QCursor::pos());
}

void ZqLiteApplication::reportHeartbeat() {
    VrelBusinessFacade::reportEvent(kHeartbeatEvent, 0, "", {{"SoftwareVersionType", "lite"}});
    DataReport::reportBareEvent(kHeartbeatEvent, true, 3);
}

void ZqLiteApplication::startHeartbeatReport() {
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

void ZqLiteApplication::stopServiceAndQuit() {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Stopping service and quitting";
    NotifyCenter::NotifyBoxManager::instance()->forceCloseAllWindow();
    if (controlled && ipcProxy) {
        ipcProxy->sendReqTerminateControlledConnection();
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: Sent terminate controlled connection request";
    }
    controlServerProcess(false);
    stopService();
    QCoreApplication::quit();
}

// ---- Reactions to the service's events ----
// The main window fills these with the device id, the verify code, the
// controlled page and the signalling warning; here they keep the link and the
// guest login going.

void ZqLiteApplication::onIpcConnected(const void *) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: IPC Connected to Server";
    if (ipcProxy) {
        ipcProxy->sendReqQueryControlledState();
    }
    if (coreApp) {
        coreApp->syncAutoRunSetting();
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: Triggering autoLogin";
        coreApp->getLoginModel()->autoLogin();
    }
}

void ZqLiteApplication::onIpcDisconnected(const void *) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: IPC Disconnected from Server";
}

void ZqLiteApplication::onUserLoginResult(const void *, UserLogin::UserLoginInfo &info) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: onUserLoginResult loginType=" << info.loginType
                                << " isSuccess=" << (info.isLoginSuccess ? 1 : 0);
    if (info.loginType != LoginModel::kGuestLogined || !info.isLoginSuccess) {
        return;
    }
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: autoLogin kGuestLogined success, signal ready and show window";
    QPointer<ZqLiteApplication> self(this);
    QThreadPool::globalInstance()->start([self] {
        if (self) {
            self->signalReadyAndWaitShow();
        }
    });
}

void ZqLiteApplication::signalReadyAndWaitShow() {
    // Runs on a pool worker. No process of this host creates the ready and show
    // events, so there is nothing to set or wait for: the window is shown at once.
    QMetaObject::invokeMethod(this, &ZqLiteApplication::showMainWindow, Qt::QueuedConnection);
}

void ZqLiteApplication::onRemoteAssistCode(const void *, remote_assist::RemoteAssistSettingInfo &info) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Remote assist code received"
                                << ", deviceId:" << info.remote_device_id;
}

void ZqLiteApplication::onControlledStateResponse(const void *, bool &) {}

void ZqLiteApplication::onControlledConnected(const void *, const std::string &device) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Controlled connected, device:" << device;
    controlled = true;
}

void ZqLiteApplication::onControlledDisconnected(const void *) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication: Controlled disconnected";
    controlled = false;
}

void ZqLiteApplication::onMessagePush(const void *, const std::string &) {}

void ZqLiteApplication::onSignalServerState(SignalServerState &) {}

void ZqLiteApplication::onRemoteDownloadPath(const std::string &) {}

void ZqLiteApplication::onControllerClientInfo(IpcControllerClientInfo &) {}

void ZqLiteApplication::onDisconnectAllRequested() {}

void ZqLiteApplication::onNotifyDisconnectRequested(const QString &) {}
