#include "zq_lite/drag_drop/dragdropmanager.h"

#include "base/log/log.h"

DragDropManager::DragDropManager(QObject *parent) : QObject(parent) {}

DragDropManager::~DragDropManager() {
    unsubscribeClipboardEvents();
    stopMonitoring();
}

void DragDropManager::setControlledClipboard(std::shared_ptr<Clipboard> &engine) {
    clipboard = std::move(engine);
    engine.reset();
}

void DragDropManager::setControlledClipboard(std::shared_ptr<Clipboard> &&engine) {
    setControlledClipboard(engine);
}

void DragDropManager::setRemoteDeviceName(const QString &name) {
    remoteDeviceName = name;
}

void DragDropManager::setAssistMode(bool mode) {
    assistMode = mode;
}

void DragDropManager::setControllerClientInfo(int clientType, const QString &clientVersion) {
    controllerClientType = clientType;
    controllerClientVersion = clientVersion;
}

void DragDropManager::setRemoteDownloadPath(const QString &path) {
    remoteDownloadPath = path;
    LOG_INFO(LogModule::DragDrop) << "Remote download path set: " << path.toStdString();
}

void DragDropManager::startMonitoring() {
    monitoring = true;
}

void DragDropManager::stopMonitoring() {
    monitoring = false;
}

void DragDropManager::setScreenLookup(ScreenLookup lookup) {
    screenLookup = std::move(lookup);
}

void DragDropManager::setNotifyCenter(NotifyCenter::INotifyCenterManager *center) {
    notifyCenterOverride = center;
}

void DragDropManager::setHideDelayMs(int ms) {
    hideTimer.setInterval(ms);
}

void DragDropManager::setPollIntervalMs(int ms) {
    pollIntervalMs = ms;
}

void DragDropManager::onDragDropAutoSaveComplete(const void *, Clipboard::DragDropCompleteInfo &) {}
void DragDropManager::onDragStarted() {}
void DragDropManager::onDragEnded() {}
void DragDropManager::onFilesDropped(const QStringList &) {}
void DragDropManager::onSendClicked(const QStringList &) {}
void DragDropManager::onCancelClicked() {}
void DragDropManager::unsubscribeClipboardEvents() {}
