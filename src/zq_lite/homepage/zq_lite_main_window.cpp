#include "zq_lite/homepage/zq_lite_main_window.h"

#include <QCloseEvent>

#include "base/log/log.h"

ZqLiteMainWindow::ZqLiteMainWindow(QWidget *parent) : BasicMainWindow(parent) {
    setObjectName("ZqLiteMainWindow");
    setWindowTitle(QString::fromUtf8("KelvoraOrvo远程 精简版"));
    setFixedWindowSize(QSize(kWidth, kHeight));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#ZqLiteMainWindow { background-color: rgb(248, 251, 253); }"
                  "#zqLiteTitleBar { background-color: rgb(240, 245, 248); }");
}

ZqLiteMainWindow::~ZqLiteMainWindow() = default;

void ZqLiteMainWindow::closeEvent(QCloseEvent *event) {
    event->ignore();
    emit quitRequested();
}

void forceForegroundWindow(QWidget *window) {
    if (!window || !window->isWindow()) {
        return;
    }
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->raise();
    window->activateWindow();
}
