#pragma once

// The lite program's main window: a frameless, fixed 680 x 480 window. Closing
// it never closes it: the close is turned into a quit request that the
// application answers with the quit dialog.

#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"

class QCloseEvent;

class ZqLiteMainWindow : public BasicMainWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 680;
    static constexpr int kHeight = 480;

    explicit ZqLiteMainWindow(QWidget *parent = nullptr);
    ~ZqLiteMainWindow() override;

signals:
    void quitRequested();
    void disconnectAllRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
};

// Restores a window and brings it to the front. The window manager has the last
// word here; a null or non-window widget is ignored.
void forceForegroundWindow(QWidget *window);
