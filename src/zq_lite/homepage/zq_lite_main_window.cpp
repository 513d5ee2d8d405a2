/*
 * Runs the main window: a title bar above a stack with a page for the device ID and verify code
 * and, once a controller connects, a page about that controller. Codes enter through
 * updateRemoteAssistInfo and leave through resetRemoteAssistInfo; the copy button turns the stored
 * pair into an invitation after an asynchronous request for a link. One bar serves both the
 * reconnect countdown and the message about the local service, and serviceNotRunning records which
 * of them holds it. Closing never ends anything here, it only emits quitRequested.
 */
#include "zq_lite/homepage/zq_lite_main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QThread>
#include <QVBoxLayout>

#include "base/log/log.h"
#include "biz_common/utils/process_utils.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/text_push_button.h"
#include "platform/shell_open.h"
#include "platform/system_info.h"
#include "zq_lite/homepage/homepage_font.h"
#include "zq_lite/homepage/zq_lite_title_bar.h"
#include "zq_lite/official/zq_lite_official_dialog.h"

namespace {

// Sets the weight even when `bold` is false, unlike the one-argument yaHeiUi, so a label with this
// font does not take a bold weight from its parent.
QFont yaHei(int pixelSize, bool bold = false) {
    QFont font("Microsoft YaHei");
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// A separator one pixel high whose width is left to the layout. The style is a bare declaration
// without a selector, which is enough because the widget has no children.
QWidget *line(QWidget *parent, const char *style) {
    auto *widget = new QWidget(parent);
    widget->setFixedHeight(1);
    widget->setAttribute(Qt::WA_StyledBackground, true);
    widget->setStyleSheet(style);
    return widget;
}

// For parents without a layout: the geometry given here stays as it is, since nothing arranges the
// label afterwards.
QLabel *placedLabel(const QString &text, QWidget *parent, const QRect &geometry, const QFont &font, const char *style) {
    auto *label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(style);
    label->setGeometry(geometry);
    return label;
}

// Setting a style sheet polishes the widget again (the sheet is parsed and its
// images looked up) even when the text is the same, and the service repeats
// its codes: a label takes a style only when it changes.
void setStyleSheetIfChanged(QWidget *widget, const char *style) {
    if (widget->styleSheet() != QLatin1String(style)) {
        widget->setStyleSheet(QLatin1String(style));
    }
}

// The value and placeholder styles are compared as text by setStyleSheetIfChanged, so a label
// switches between exactly these two strings.
const char kValueStyle[] = "color: rgba(0,0,0,0.9); background: transparent;";
const char kPlaceholderStyle[] = "color: rgba(0,0,0,0.25); background: transparent;";
const char kCaptionStyle[] = "color: rgba(0,0,0,0.6); background: transparent;";
// Both placeholders are grouped like the real values, three by three and four by four, so the text
// keeps its shape when formatDeviceId and formatVerifyCode fill it in.
const char kDeviceIdPlaceholder[] = "--- --- ---";
const char kVerifyCodePlaceholder[] = "---- ----";

} // namespace

ZqLiteMainWindow::ZqLiteMainWindow(QWidget *parent) : BasicMainWindow(parent) {
    // Each start of this timer gives one period of two seconds, after which the badge makes way
    // for the copy button again. It is started only once the text is on the clipboard.
    copiedHold.setSingleShot(true);
    copiedHold.setInterval(2000);
    connect(&copiedHold, &QTimer::timeout, this, &ZqLiteMainWindow::hideCopiedFeedback);
    initUi();
    LOG_INFO(LogModule::Global) << "[MainWindow] constructor";
    DataReport::reportPageView("lite_home", "$AppViewScreen", true, 3);
}

ZqLiteMainWindow::~ZqLiteMainWindow() {
    // The base watches its title bar's destruction with a member slot: the bar
    // goes while the base is still whole, not later among QWidget's children.
    delete titleBar;
    titleBar = nullptr;
}

void ZqLiteMainWindow::initUi() {
    setObjectName("ZqLiteMainWindow");
    setWindowTitle(QString::fromUtf8("KelvoraOrvo远程 精简版"));
    setFixedWindowSize(QSize(kWidth, kHeight));
    // A QWidget subclass without painting of its own shows a style sheet background only with this
    // attribute. The rules below select by object name, so the name set above has to match them.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#ZqLiteMainWindow { background-color: rgb(248, 251, 253); }"
                  "#zqLiteTitleBar { background-color: rgb(240, 245, 248); }");

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    titleBar = new ZqLiteTitleBar(this);
    titleBar->setFixedSize(kWidth, 48);
    titleBar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setTitleBar(titleBar);
    layout->addWidget(titleBar);
    layout->addWidget(line(this, "background-color: rgba(0,0,0,0.06);"));

    stack = new QStackedWidget(this);
    normalPage = createNormalPage();
    stack->addWidget(normalPage);
    stack->setCurrentWidget(normalPage);
    layout->addWidget(stack, 1);

    connect(titleBar, &ZqLiteTitleBar::minimizeClicked, this, &ZqLiteMainWindow::onMinimizeClicked);
    // The title bar's button takes the same way out as closeEvent: both only announce the wish to
    // quit and leave the window open.
    connect(titleBar, &ZqLiteTitleBar::closeClicked, this, &ZqLiteMainWindow::quitRequested);
}

QWidget *ZqLiteMainWindow::createNormalPage() {
    auto *page = new QWidget(this);
    page->setStyleSheet("background: transparent;");
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 20, 40, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setSpacing(0);
    auto *heading = new QLabel(QString::fromUtf8("远程协助"), page);
    heading->setFont(yaHei(24, true));
    heading->setStyleSheet(kValueStyle);
    header->addWidget(heading);
    header->addStretch();
    switchButton = new UiKit::TextPushButton(page);
    switchButton->setFixedSize(148, 32);
    switchButton->setCursor(Qt::PointingHandCursor);
    switchButton->setButtonType(0);
    switchButton->setButtonText(QString::fromUtf8("切换至正式版"));
    connect(switchButton, &QAbstractButton::clicked, this, &ZqLiteMainWindow::onSwitchToOfficialClicked);
    header->addWidget(switchButton);
    layout->addLayout(header);

    layout->addSpacing(16);
    // A hidden widget takes no room in a box layout, so the card normally sits 24 pixels below the
    // heading (16 + 8). When the bar appears the distance becomes 16 + 46 + 8 = 70, and the
    // stretch at the end gives up the difference.
    layout->addWidget(createDisconnectBar(page));
    layout->addSpacing(8);
    layout->addWidget(createInfoCard(page));
    layout->addStretch();
    return page;
}

QWidget *ZqLiteMainWindow::createInfoCard(QWidget *parent) {
    auto *card = new QWidget(parent);
    card->setObjectName("infoCard");
    card->setAttribute(Qt::WA_StyledBackground, true);
    // The height is shared out as 68 for the title strip, 1 for the separator and the remaining
    // 111 for the content, which asks for at least 110. A change to one of these heights has to be
    // weighed against the others.
    card->setFixedHeight(180);
    card->setStyleSheet(
        "#infoCard { background-color: #FFFFFF; border: 1px solid rgba(0,0,0,0.1);   border-radius: 4px; }");
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *strip = new QWidget(card);
    strip->setFixedHeight(68);
    strip->setStyleSheet("background: transparent;");
    auto *stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(16, 0, 16, 0);
    stripLayout->addStretch();
    auto *title = new QLabel(QString::fromUtf8("他人可通过设备ID及验证码 远程协助本机"), strip);
    title->setFont(yaHei(16, true));
    title->setStyleSheet(kValueStyle);
    stripLayout->addWidget(title);
    stripLayout->addStretch();
    layout->addWidget(strip);
    layout->addWidget(line(card, "background-color: rgba(0,0,0,0.1);"));

    auto *content = new QWidget(card);
    content->setMinimumHeight(110);
    content->setStyleSheet("background: transparent;");
    placedLabel(QString::fromUtf8("本设备ID"), content, QRect(16, 23, 200, 16), yaHei(12), kCaptionStyle);
    placedLabel(QString::fromUtf8("本设备验证码（每次远控结束刷新)"), content, QRect(222, 23, 280, 16), yaHei(12),
                kCaptionStyle);
    // These labels start with placeholders in the pale style; updateRemoteAssistInfo and
    // resetRemoteAssistInfo later change text and style together.
    deviceIdLabel =
        placedLabel(kDeviceIdPlaceholder, content, QRect(16, 53, 200, 28), yaHei(22, true), kPlaceholderStyle);
    verifyCodeLabel =
        placedLabel(kVerifyCodePlaceholder, content, QRect(222, 53, 220, 28), yaHei(22, true), kPlaceholderStyle);
    // The values come from the service: never rich text.
    deviceIdLabel->setTextFormat(Qt::PlainText);
    verifyCodeLabel->setTextFormat(Qt::PlainText);
    copyButton = new UiKit::TextPushButton(content);
    copyButton->setGeometry(460, 51, 124, 32);
    copyButton->setButtonType(1);
    copyButton->setButtonText(QString::fromUtf8("复制并分享"));
    copyButton->setCursor(Qt::PointingHandCursor);
    // Nothing can be shared yet: the button becomes usable when updateRemoteAssistInfo delivers
    // both an ID and a code.
    copyButton->setButtonEnabled(false);
    connect(copyButton, &QAbstractButton::clicked, this, &ZqLiteMainWindow::requestInviteLinkAndCopy);
    layout->addWidget(content, 1);
    return card;
}

QWidget *ZqLiteMainWindow::createDisconnectBar(QWidget *parent) {
    disconnectBar = new QWidget(parent);
    disconnectBar->setObjectName("disconnectBar");
    disconnectBar->setAttribute(Qt::WA_StyledBackground, true);
    disconnectBar->setFixedHeight(46);
    disconnectBar->setStyleSheet("#disconnectBar { background-color: rgba(201, 64, 50, 13);   border: 1px solid "
                                 "rgba(201, 64, 50, 26);   border-radius: 4px; }");
    auto *layout = new QHBoxLayout(disconnectBar);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(12);
    auto *warning = new QSvgWidget(":/zq_lite/remote_assist/disconnect_warning.svg", disconnectBar);
    warning->setFixedSize(16, 16);
    warning->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    warning->setStyleSheet("background: transparent; border: none;");
    layout->addWidget(warning);
    disconnectLabel = new QLabel(disconnectBar);
    disconnectLabel->setFont(ZqLiteHomepage::yaHeiUi(12));
    disconnectLabel->setStyleSheet("color: rgba(0, 0, 0, 230); background: transparent; border: none;");
    layout->addWidget(disconnectLabel);
    layout->addStretch();
    // Starts hidden and without text. showDisconnectBar and showServiceNotRunning each set the
    // label before they show the bar, so it never appears empty.
    disconnectBar->hide();
    return disconnectBar;
}

// The controlled page (its card, images and shadow) was two fifths of building
// the window, and the window shown at start-up never needs it: it is built the
// first time a controller connects.
void ZqLiteMainWindow::ensureControlledPage() {
    if (!controlledPage) {
        controlledPage = createControlledPage();
        stack->addWidget(controlledPage);
    }
}

ZqControllerInfoView *ZqLiteMainWindow::getInfoView() {
    // The view exists only as part of the controlled page, so asking for it builds that page if
    // needed. Code that merely wants to know whether the view exists has to test infoView itself.
    ensureControlledPage();
    return infoView;
}

QWidget *ZqLiteMainWindow::getControlledPage() {
    ensureControlledPage();
    return controlledPage;
}

QWidget *ZqLiteMainWindow::createControlledPage() {
    auto *page = new QWidget(this);
    page->setStyleSheet("background: transparent;");
    auto *layout = new QVBoxLayout(page);
    // The margins leave room at the sides and the bottom for the shadow, which is drawn beyond the
    // view's own rectangle.
    layout->setContentsMargins(6, 0, 6, 5);
    layout->setSpacing(0);
    infoView = new ZqControllerInfoView(page);
    auto *shadow = new QGraphicsDropShadowEffect(infoView);
    shadow->setColor(QColor(0, 0, 0, 64));
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 1);
    infoView->setGraphicsEffect(shadow);
    layout->addWidget(infoView);
    connect(infoView, &ZqControllerInfoView::disconnectAllClicked, this, &ZqLiteMainWindow::disconnectAllRequested);
    return page;
}

QString ZqLiteMainWindow::formatDeviceId(const QString &id) {
    // "123456789" becomes "123 456 789"; an ID of another length is returned as it came. The three
    // pieces go into one arg() call, which replaces all markers in a single pass, so a percent
    // sign in a piece is not read as a marker.
    if (id.size() == 9) {
        return QString("%1 %2 %3").arg(id.mid(0, 3), id.mid(3, 3), id.mid(6, 3));
    }
    return id;
}

QString ZqLiteMainWindow::formatVerifyCode(const QString &code) {
    // Only one space is inserted, after the fourth character: "12345678" becomes "1234 5678" and a
    // code of ten characters is split four and six. Shorter codes stay unchanged.
    if (code.size() >= 8) {
        return QString("%1 %2").arg(code.left(4), code.mid(4));
    }
    return code;
}

void ZqLiteMainWindow::updateRemoteAssistInfo(const QString &newDeviceId, const QString &newVerifyCode) {
    // The verify code lets anyone connect to this computer: only its length is logged.
    LOG_INFO(LogModule::Global) << "[MainWindow] updateRemoteAssistInfo, deviceId=" << newDeviceId.toStdString()
                                << ", verifyCode length=" << newVerifyCode.size();
    // An incomplete pair only disables copying: the stored values and the labels keep what they
    // had. The two members are thus only ever filled together, and resetRemoteAssistInfo is what
    // empties them.
    if (newDeviceId.isEmpty() || newVerifyCode.isEmpty()) {
        copyButton->setButtonEnabled(false);
        return;
    }
    copyButton->setButtonEnabled(true);
    // The raw values are stored and only the labels get the grouped form, so an invitation carries
    // the ID and code without the added spaces.
    deviceId = newDeviceId;
    verifyCode = newVerifyCode;
    deviceIdLabel->setText(formatDeviceId(deviceId));
    verifyCodeLabel->setText(formatVerifyCode(verifyCode));
    setStyleSheetIfChanged(deviceIdLabel, kValueStyle);
    setStyleSheetIfChanged(verifyCodeLabel, kValueStyle);
}

void ZqLiteMainWindow::resetRemoteAssistInfo() {
    LOG_INFO(LogModule::Global) << "[MainWindow] resetRemoteAssistInfo, restoring default placeholders";
    // Clearing the stored pair matters besides disabling the button, because
    // requestInviteLinkAndCopy checks these members itself and then stops early.
    deviceId.clear();
    verifyCode.clear();
    deviceIdLabel->setText(kDeviceIdPlaceholder);
    verifyCodeLabel->setText(kVerifyCodePlaceholder);
    setStyleSheetIfChanged(deviceIdLabel, kPlaceholderStyle);
    setStyleSheetIfChanged(verifyCodeLabel, kPlaceholderStyle);
    copyButton->setButtonEnabled(false);
}

void ZqLiteMainWindow::switchToControlled(const ZqControllerInfo &info) {
    LOG_INFO(LogModule::Global) << "[MainWindow] switchToControlled, device=" << info.alias.toStdString();
    ensureControlledPage();
    // The view gets its new name and a zeroed duration before its page comes to the front, so
    // nothing of the previous controller is seen. A call while the page is already showing
    // replaces the name and starts the count again.
    infoView->setControllerInfo(info);
    infoView->startTiming();
    stack->setCurrentWidget(controlledPage);
}

void ZqLiteMainWindow::switchToNormal() {
    LOG_INFO(LogModule::Global) << "[MainWindow] switchToNormal";
    // The controlled page may never have been built. Testing the member avoids getInfoView(),
    // which would build the page just to stop a timer that is not running.
    if (infoView) {
        infoView->stopTiming();
    }
    stack->setCurrentWidget(normalPage);
}

void ZqLiteMainWindow::showDisconnectBar(int seconds) {
    // The countdown takes the bar over from the service message. Without clearing the flag, a
    // later hideDisconnectBar would do nothing and the countdown would stay on screen.
    serviceNotRunning = false;
    setDisconnectCountdown(seconds);
    disconnectBar->show();
}

void ZqLiteMainWindow::hideDisconnectBar() {
    // While the service message holds the bar, the end of a countdown must not take it away; only
    // hideServiceNotRunning removes that message.
    if (!serviceNotRunning) {
        disconnectBar->hide();
    }
}

QString ZqLiteMainWindow::serviceNotRunningText() {
    return QString::fromUtf8("本地服务未运行，本地服务启动后将自动连接");
}

void ZqLiteMainWindow::showServiceNotRunning() {
    // Only the change into this state is logged, so repeated calls do not fill the log; text and
    // visibility are set again each time.
    if (!serviceNotRunning) {
        LOG_INFO(LogModule::Global) << "[MainWindow] showServiceNotRunning";
    }
    serviceNotRunning = true;
    disconnectLabel->setText(serviceNotRunningText());
    disconnectBar->show();
}

void ZqLiteMainWindow::hideServiceNotRunning() {
    // If the countdown has taken the bar over in the meantime, the flag is already false and the
    // bar stays for the countdown.
    if (!serviceNotRunning) {
        return;
    }
    LOG_INFO(LogModule::Global) << "[MainWindow] hideServiceNotRunning";
    serviceNotRunning = false;
    disconnectBar->hide();
}

void ZqLiteMainWindow::setDisconnectCountdown(int seconds) {
    // Changes only the text, with 5 shown as "5s" in the brackets. Whether the bar is visible, and
    // who holds it, is settled by the show and hide methods.
    disconnectLabel->setText(QString::fromUtf8("服务器连接已断开，即将自动重连（%1s）").arg(seconds));
}

void ZqLiteMainWindow::onMinimizeClicked() {
    // The tray brings a hidden window back; without one only the task bar
    // can, so the window is iconified there instead of hidden.
    if (trayAvailable) {
        hide();
    } else {
        showMinimized();
    }
}

void ZqLiteMainWindow::closeEvent(QCloseEvent *event) {
    LOG_INFO(LogModule::Global) << "[MainWindow] closeEvent";
    // An accepted close event would hide the window at once. Ignoring it keeps the window as it is
    // until the receiver of quitRequested decides.
    event->ignore();
    emit quitRequested();
}

bool ZqLiteMainWindow::nativeEvent(const QByteArray &eventType, void *message, long *result) {
    return BasicMainWindow::nativeEvent(eventType, message, result);
}

// ---- The full client ----

void ZqLiteMainWindow::onSwitchToOfficialClicked() {
    LOG_INFO(LogModule::Global) << "[MainWindow] onSwitchToOfficialClicked";
    DataReport::reportBareEvent("lite_click_official", false, 3);
    QString path;
    // An installed client is started directly and no dialog appears; the dialog is only for the
    // case where none is found.
    if (ZqLiteOfficialDialog::isOfficialInstalled(&path)) {
        launchOfficial(path);
        return;
    }
    // At most one dialog is open at a time: a further click leaves it where it is and goes on to
    // the raise and activate calls that both branches share.
    if (officialDialog) {
        LOG_INFO(LogModule::Global) << "[MainWindow] OfficialDialog already open, raising";
    } else {
        LOG_INFO(LogModule::Global) << "[MainWindow] Creating new OfficialDialog";
        officialDialog = new ZqLiteOfficialDialog(this);
        const QRect window = geometry();
        // Centres the dialog over the window: with the window at x = 100 and 680 wide, a dialog
        // 400 wide goes to 100 + 280 / 2 = 240. A dialog larger than the window gets a negative
        // offset and overlaps evenly on both sides.
        officialDialog->move(window.x() + (window.width() - officialDialog->width()) / 2,
                             window.y() + (window.height() - officialDialog->height()) / 2);
        officialDialog->show();
    }
    officialDialog->raise();
    officialDialog->activateWindow();
}

void ZqLiteMainWindow::launchOfficial(const QString &path) {
    LOG_INFO(LogModule::Global) << "[MainWindow] Official already installed, launching:" << path.toStdString();
    // toStdString() yields UTF-8, so a path with Chinese characters keeps them. The audit call and
    // the launch below both receive this same string.
    const std::string file = path.toStdString();
    AuditProcessLaunchRisk("ZqLiteMainWindow::launchOfficial", file, "", "");
    platform::shellExecute("open", file, "", "", platform::kSwShowNormal);
}

// ---- Invitation ----

QString ZqLiteMainWindow::inviteText(const QString &id, const QString &verify, const QString &jumpUrl) {
    QString text =
        QString::fromUtf8("使用 KelvoraOrvo远程 即可对我发起远程协助\n设备ID：%1\n设备验证码：%2").arg(id, verify);
    // Without a link the text still names the ID and the code, so the other person can enter them
    // by hand.
    if (!jumpUrl.isEmpty()) {
        // The link is filled into its own piece before that is appended. Calling arg() on the
        // joined text could mistake a percent sequence in the ID or code for a marker.
        text += QString::fromUtf8("\n点击链接可直接发起远程协助：%1").arg(jumpUrl);
    }
    return text;
}

void ZqLiteMainWindow::requestInviteLinkAndCopy() {
    LOG_INFO(LogModule::Global) << "[MainWindow] requestInviteLinkAndCopy";
    // Checked here as well as through the button's state, so a call from elsewhere cannot copy an
    // invitation with empty fields.
    if (deviceId.isEmpty() || verifyCode.isEmpty()) {
        LOG_INFO(LogModule::Global) << "[MainWindow] deviceId or verifyCode not available, skip copy";
        return;
    }
    // A hold left over from an earlier copy would otherwise run out during this request and remove
    // the new badge too soon.
    copiedHold.stop();
    // Shown before the answer arrives, so the click has an immediate effect. It also hides the
    // copy button, which keeps a second click from starting another request meanwhile.
    showCopiedFeedback();

    uint32_t major = 0, minor = 0, build = 0;
    // Version 10, 0, 19045 is sent as "Windows 10.0.19045"; if the version cannot be read, the
    // zeros stay and "Windows 0.0.0" is sent.
    if (const auto version = platform::rtlGetVersion()) {
        major = version->major;
        minor = version->minor;
        build = version->build;
    }
    const QString system = QString("Windows %1.%2.%3").arg(major).arg(minor).arg(build);

    QPointer<ZqLiteMainWindow> self(this);
    // Copies of the pair as it is now: if the service delivers a new code while the request runs,
    // the invitation still matches the ID and code the link was requested for.
    const QString id = deviceId;
    const QString verify = verifyCode;
    QThread *owner = thread();
    VrelBusinessEntry::instance()->getRemoteAssistWebShareId(
        false, id.toStdString(), verify.toStdString(), "游客", system.toStdU16String(),
        [self, id, verify, owner](const QrCodeInfo &answer) {
            // The answer is only borrowed for the length of this callback, while the handler may
            // run later from the event queue, so the code and link are copied out first.
            const int code = answer.code;
            const QString url = QString::fromStdString(answer.jumpUrl);
            auto handle = [self, id, verify, code, url] {
                if (self) {
                    self->onInviteLink(code, url, id, verify);
                }
            };
            // The guard is read on the window's thread only.
            if (QThread::currentThread() == owner) {
                // On the window's own thread the handler runs at once, which may be before the
                // request call has returned.
                handle();
            } else {
                // Queued to the application object because the window may already be gone; the
                // handler then finds the guard empty and does nothing.
                QMetaObject::invokeMethod(QCoreApplication::instance(), handle, Qt::QueuedConnection);
            }
        });
}

void ZqLiteMainWindow::onInviteLink(int code, const QString &jumpUrl, const QString &id, const QString &verify) {
    QString text;
    // Success needs both a zero code and a link; a zero code with an empty link counts as a
    // failure too. Either way a text is copied, on failure without the link line.
    if (code != 0 || jumpUrl.isEmpty()) {
        LOG_ERROR(LogModule::Global) << "[MainWindow] getRemoteAssistWebShareId failed, code=" << code;
        text = inviteText(id, verify, QString());
    } else {
        text = inviteText(id, verify, jumpUrl);
        LOG_INFO(LogModule::Global) << "[MainWindow] Copy text to clipboard with invite link";
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        // Nothing was copied, so the badge is withdrawn at once and the copy button comes back.
        hideCopiedFeedback();
        return;
    }
    clipboard->setText(text, QClipboard::Clipboard);
    // The badge tells that the text is copied: it stays a moment after the
    // copy, however soon the answer came (a request that fails at once would
    // otherwise take it away before it was ever painted).
    showCopiedFeedback();
    copiedHold.start();
}

void ZqLiteMainWindow::showCopiedFeedback() {
    if (!copyButton) {
        return;
    }
    // One copy calls this twice, at the click and after the text is on the clipboard, so an older
    // badge is often still there. It is closed now and deleted from the event loop, which leaves
    // one visible badge.
    if (copiedWidget) {
        copiedWidget->close();
        copiedWidget->deleteLater();
    }
    // The badge is the button's sibling and takes over its geometry. As a child of the button it
    // would vanish along with it when the button is hidden below.
    auto *badge = new QWidget(copyButton->parentWidget());
    badge->setObjectName("copiedWidget");
    badge->setAttribute(Qt::WA_StyledBackground, true);
    badge->setGeometry(copyButton->geometry());
    badge->setStyleSheet("QWidget#copiedWidget { background: rgba(218, 218, 218, 77);   border-radius: 4px; border: "
                         "1px solid rgba(0, 0, 0, 0.06); }");
    auto *layout = new QHBoxLayout(badge);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->setAlignment(Qt::AlignHCenter);
    auto *icon = new UiKit::Svglabel(badge);
    icon->setFixedSize(20, 20);
    icon->setImage("remoteassist/copied", false, QMargins(0, 0, 0, 0));
    layout->addWidget(icon);
    auto *text = new QLabel(QString::fromUtf8("已复制"), badge);
    text->setFixedHeight(20);
    text->setAlignment(Qt::AlignVCenter);
    text->setStyleSheet("font-family: \"Microsoft YaHei UI\"; font-size: 14px; color: rgba(0, 0, 0, 0.9); "
                        "margin-bottom: 2px; background: transparent;");
    layout->addWidget(text);
    copiedWidget = badge;
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    badge->show();
    copyButton->hide();
}

void ZqLiteMainWindow::hideCopiedFeedback() {
    // Reached both from the timer and from a missing clipboard. With no badge present it still
    // makes the button visible, so a repeated call does no harm.
    if (copiedWidget) {
        copiedWidget->close();
        copiedWidget->deleteLater();
        copiedWidget = nullptr;
    }
    if (copyButton) {
        copyButton->show();
    }
}

void forceForegroundWindow(QWidget *window) {
    // Only a top-level window can be brought forward; null and embedded widgets are ignored.
    if (!window || !window->isWindow()) {
        return;
    }
    // showNormal() brings a minimized window back, while show() makes a hidden one visible and
    // leaves a maximized one maximized. Only then can raising and activating have an effect.
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
}
