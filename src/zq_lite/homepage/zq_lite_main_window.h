#pragma once

// The lite program's main window: a frameless, fixed 680 x 480 window with its
// own title bar and two pages, the remote-assist card (device id, verify code,
// invitation copy, switch to the full client) and the controlled view. Closing
// it never closes it: the close is turned into a quit request that the
// application answers with the quit dialog. The window never talks to the
// service; the application object drives it through the operations below.
//
// Threading rule: GUI thread only. The share-link answer may come from a
// worker of the business facade; it reaches the window through a queued call
// that checks the window still exists on the GUI thread.

#include <QPointer>
#include <QString>
#include <QTimer>

#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"
#include "zq_lite/homepage/zq_controller_info_view.h"
#include "zq_lite/official/zq_lite_official_dialog.h"

class QCloseEvent;
class QLabel;
class QStackedWidget;
class ZqLiteTitleBar;

namespace UiKit {
class TextPushButton;
}

class ZqLiteMainWindow : public BasicMainWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 680;
    static constexpr int kHeight = 480;

    explicit ZqLiteMainWindow(QWidget *parent = nullptr);
    ~ZqLiteMainWindow() override;

    void updateRemoteAssistInfo(const QString &newDeviceId, const QString &newVerifyCode);
    void resetRemoteAssistInfo();
    void switchToControlled(const ZqControllerInfo &info);
    void switchToNormal();
    void showDisconnectBar(int seconds);
    void hideDisconnectBar();
    void setDisconnectCountdown(int seconds);
    // The local service is not there (the program is not connected to it): the
    // warning bar says so, in place of the signalling countdown, until it is.
    void showServiceNotRunning();
    void hideServiceNotRunning();
    bool isServiceNotRunningShown() const { return serviceNotRunning; }
    static QString serviceNotRunningText();
    // Whether the desktop shows the program's tray icon: minimising then hides
    // the window, otherwise it is iconified to the task bar (the default, since
    // a hidden window with no tray could not be reached).
    void setTrayAvailable(bool available) { trayAvailable = available; }
    bool isTrayAvailable() const { return trayAvailable; }

    // The display forms: a 9-character id in groups of three, a code of eight
    // or more characters split after the fourth; anything else unchanged.
    static QString formatDeviceId(const QString &id);
    static QString formatVerifyCode(const QString &code);
    // The invitation text; the link line only with a link.
    static QString inviteText(const QString &deviceId, const QString &verifyCode, const QString &jumpUrl);

    // Parts that tests drive and look at.
    ZqLiteTitleBar *getTitleBar() const { return titleBar; }
    // The controlled page is built on first use (these two build it too).
    ZqControllerInfoView *getInfoView();
    QStackedWidget *getStack() const { return stack; }
    QWidget *getNormalPage() const { return normalPage; }
    QWidget *getControlledPage();
    QLabel *getDeviceIdLabel() const { return deviceIdLabel; }
    QLabel *getVerifyCodeLabel() const { return verifyCodeLabel; }
    UiKit::TextPushButton *getCopyButton() const { return copyButton; }
    UiKit::TextPushButton *getSwitchButton() const { return switchButton; }
    QWidget *getCopiedWidget() const { return copiedWidget; }
    QWidget *getDisconnectBar() const { return disconnectBar; }
    QLabel *getDisconnectLabel() const { return disconnectLabel; }
    ZqLiteOfficialDialog *getOfficialDialog() const { return officialDialog; }
    // How long "已复制" stays once the invitation is on the clipboard (2000 ms).
    void setCopiedBadgeHoldMs(int ms) { copiedHold.setInterval(ms); }

signals:
    void quitRequested();
    void disconnectAllRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
    // The activation message of another process does not exist on this host
    // (a second instance reaches the first through its local server): every
    // message goes to the base.
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;

private:
    void initUi();
    QWidget *createNormalPage();
    QWidget *createInfoCard(QWidget *parent);
    QWidget *createDisconnectBar(QWidget *parent);
    QWidget *createControlledPage();
    void ensureControlledPage();
    void onSwitchToOfficialClicked();
    void launchOfficial(const QString &path);
    void requestInviteLinkAndCopy();
    void onInviteLink(int code, const QString &jumpUrl, const QString &id, const QString &verify);
    void showCopiedFeedback();
    void hideCopiedFeedback();
    void onMinimizeClicked();

    ZqLiteTitleBar *titleBar = nullptr;
    QStackedWidget *stack = nullptr;
    QWidget *normalPage = nullptr;
    QWidget *controlledPage = nullptr;
    ZqControllerInfoView *infoView = nullptr;
    QLabel *deviceIdLabel = nullptr;
    QLabel *verifyCodeLabel = nullptr;
    UiKit::TextPushButton *switchButton = nullptr;
    UiKit::TextPushButton *copyButton = nullptr;
    QPointer<QWidget> copiedWidget;
    QTimer copiedHold;
    QString deviceId;
    QString verifyCode;
    QPointer<ZqLiteOfficialDialog> officialDialog;
    QWidget *disconnectBar = nullptr;
    QLabel *disconnectLabel = nullptr;
    bool trayAvailable = false;
    bool serviceNotRunning = false;
};

// Restores a window and brings it to the front: show, raise and ask the window
// manager to activate it, which has the last word here. A null or non-window
// widget is ignored.
void forceForegroundWindow(QWidget *window);
