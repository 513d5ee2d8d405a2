/*
 * Drives the main window through its getters and simulated clicks, then reads back texts, style
 * sheets, geometry and the page on show. Text rules are checked through static helpers, while the
 * other tests run on fixtures that build a window per test. Derived fixtures add recorded process
 * launches or an HTTPS business server on loopback. The copy tests follow one path: an id and a
 * code are set, the copy button is clicked, a link is requested, and the clipboard and the badge
 * in the button's place show the result. Clipboard and deployment settings outlive a single
 * window, so they are cleared or reset around the tests that depend on them.
 */
#include <mutex>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/newui/text_push_button.h"
#include "platform/registry_settings.h"
#include "support/business_api_server.h"
#include "support/fake_processes.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "zq_lite/homepage/zq_lite_main_window.h"
#include "zq_lite/homepage/zq_lite_title_bar.h"
#include "zq_lite/official/zq_lite_official_dialog.h"

namespace {

using quillon::test::LogCapture;

// The slot is found by name at run time, so a renamed slot still compiles and shows up only as
// durations that stop advancing. The direct connection runs it before this returns, which lets a
// test count a whole day of seconds without waiting.
void tick(ZqControllerInfoView *view) {
    QMetaObject::invokeMethod(view, "onTimer", Qt::DirectConnection);
}

// Both sheets are compared as whole strings, so even a changed space in the window's own sheets
// fails the tests. Grey goes with the placeholders, dark with real values.
const char kGrey[] = "color: rgba(0,0,0,0.25); background: transparent;";
const char kDark[] = "color: rgba(0,0,0,0.9); background: transparent;";

TEST(MainWindowTexts, DeviceIdAndVerifyCodeDisplayForms) {
    struct Case {
        const char *value;
        const char *deviceIdForm;
        const char *verifyCodeForm;
    };
    // The lengths sit on both sides of each limit. A device id is grouped 3-3-3 at nine characters
    // and left alone at eight or ten. A verify code gets one space after its fourth character from
    // eight characters on, so nine give "1234 56789", while seven stay whole.
    const Case cases[] = {
        {"123456789", "123 456 789", "1234 56789"},
        {"12345678", "12345678", "1234 5678"},
        {"1234567890", "1234567890", "1234 567890"},
        {"abcdefg", "abcdefg", "abcdefg"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ZqLiteMainWindow::formatDeviceId(c.value), QString(c.deviceIdForm));
        EXPECT_EQ(ZqLiteMainWindow::formatVerifyCode(c.value), QString(c.verifyCodeForm));
    }
}

TEST(MainWindowTexts, ControllerDisplayName) {
    struct Case {
        const char *alias;
        int joinType;
        const char *shown;
    };
    // Join type 2 adds the user suffix, but only to a real alias: an empty one becomes the generic
    // device name with no suffix, whatever the type.
    const Case cases[] = {
        {"", 2, "远程设备"}, {"", 0, "远程设备"}, {"A", 2, "A 用户"}, {"A", 1, "A"}, {"A", 0, "A"},
    };
    for (const Case &c : cases) {
        ZqControllerInfo info;
        info.alias = QString::fromUtf8(c.alias);
        info.joinType = c.joinType;
        EXPECT_EQ(ZqControllerInfoView::displayName(info), QString::fromUtf8(c.shown)) << c.alias << c.joinType;
    }
}

// GoogleTest constructs the fixture anew for each test, so no text, page or timer carries over. A
// QWidget member needs a QApplication that already exists when the fixture is built.
class MainWindowTest : public ::testing::Test {
protected:
    ZqLiteMainWindow window;
};

TEST_F(MainWindowTest, IsBuiltHiddenWithTheNormalPageAndPlaceholders) {
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.size(), QSize(680, 480));
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("KelvoraOrvo远程 精简版"));
    EXPECT_EQ(window.getStack()->currentWidget(), window.getNormalPage());
    EXPECT_EQ(window.getDeviceIdLabel()->text(), QString("--- --- ---"));
    EXPECT_EQ(window.getVerifyCodeLabel()->text(), QString("---- ----"));
    // The placeholder look is set at construction, before any update or reset has run.
    EXPECT_EQ(window.getDeviceIdLabel()->styleSheet(), QString(kGrey));
    EXPECT_FALSE(window.getCopyButton()->isEnabled());
    // isHidden is asked because isVisible is false for every child of a window not yet shown, and
    // would prove nothing here.
    EXPECT_TRUE(window.getDisconnectBar()->isHidden());
    EXPECT_EQ(window.getCopyButton()->geometry(), QRect(460, 51, 124, 32));
}

TEST_F(MainWindowTest, RemoteAssistValuesUpdateKeepAndReset) {
    window.updateRemoteAssistInfo("123456789", "abcdefgh");
    EXPECT_EQ(window.getDeviceIdLabel()->text(), QString("123 456 789"));
    EXPECT_EQ(window.getVerifyCodeLabel()->text(), QString("abcd efgh"));
    EXPECT_EQ(window.getVerifyCodeLabel()->styleSheet(), QString(kDark));
    EXPECT_TRUE(window.getCopyButton()->isEnabled());

    // One empty value: the old texts stay, only the copy is disabled.
    {
        LogCapture log;
        window.updateRemoteAssistInfo("987654321", "");
        // The code lets anyone in: its value never reaches the log.
        window.updateRemoteAssistInfo("", "secretcode");
        EXPECT_EQ(log.count("secretcode"), 0);
    }
    // Neither half of the two partial updates got through: not the new id 987654321, and not the
    // code that came without an id. Id and code change together or not at all, so the labels never
    // pair values from different updates.
    EXPECT_EQ(window.getDeviceIdLabel()->text(), QString("123 456 789"));
    EXPECT_EQ(window.getVerifyCodeLabel()->text(), QString("abcd efgh"));
    EXPECT_FALSE(window.getCopyButton()->isEnabled());

    // A reset clears the kept texts too, unlike an update with an empty value, and brings back the
    // grey look along with the placeholders.
    window.resetRemoteAssistInfo();
    EXPECT_EQ(window.getDeviceIdLabel()->text(), QString("--- --- ---"));
    EXPECT_EQ(window.getVerifyCodeLabel()->text(), QString("---- ----"));
    EXPECT_EQ(window.getDeviceIdLabel()->styleSheet(), QString(kGrey));
    EXPECT_EQ(window.getVerifyCodeLabel()->styleSheet(), QString(kGrey));
    EXPECT_FALSE(window.getCopyButton()->isEnabled());
}

// Counts the style changes a widget goes through (each one is a re-polish:
// the style sheet parsed again and its images looked up).
class StyleChangeCounter : public QObject {
public:
    // The watched widget does not own the counter. Qt drops an event filter when the filter object
    // is destroyed, so a counter on the stack may go before the label it watches.
    explicit StyleChangeCounter(QWidget *watched) { watched->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        count += event->type() == QEvent::StyleChange ? 1 : 0;
        // Returning false passes the event on, so the label still restyles and counting does not
        // alter what is counted.
        return false;
    }
};

TEST_F(MainWindowTest, RepeatedCodesLeaveTheLabelsStyleAlone) {
    window.updateRemoteAssistInfo("123456789", "abcdefgh");
    // The counters are attached after the first update, so the change from grey to dark is not in
    // their counts.
    StyleChangeCounter deviceId(window.getDeviceIdLabel());
    StyleChangeCounter verifyCode(window.getVerifyCodeLabel());
    // The service pushes its codes again and again, mostly unchanged.
    for (int i = 0; i < 3; ++i) {
        // The third pass changes the code but not its look, so the text must change with no style
        // change.
        window.updateRemoteAssistInfo("123456789", i == 2 ? "zyxwvuts" : "abcdefgh");
    }
    EXPECT_EQ(window.getVerifyCodeLabel()->text(), QString("zyxw vuts"));
    EXPECT_EQ(deviceId.count + verifyCode.count, 0);
    // A real change of look still restyles, once per change.
    window.resetRemoteAssistInfo();
    // The second reset finds the labels already grey and must add nothing, which is why each count
    // below is 1 and not 2.
    window.resetRemoteAssistInfo();
    EXPECT_EQ(window.getVerifyCodeLabel()->styleSheet(), QString(kGrey));
    EXPECT_EQ(deviceId.count, 1);
    EXPECT_EQ(verifyCode.count, 1);
    window.updateRemoteAssistInfo("123456789", "abcdefgh");
    EXPECT_EQ(window.getDeviceIdLabel()->styleSheet(), QString(kDark));
    // Grey back to dark is the second real change since the counter was attached.
    EXPECT_EQ(deviceId.count, 2);
}

TEST_F(MainWindowTest, ALongAliasEndsWithAnEllipsisInsideTheCard) {
    // The view is taken before any controller has been shown, so the getter has to supply one even
    // then.
    ZqControllerInfoView *view = window.getInfoView();
    QLabel *name = view->deviceName();
    const QFontMetrics metrics = name->fontMetrics();
    struct Case {
        int joinType;
        const char *suffix;
    };
    // With type 0 the ellipsis is the last character; with type 2 the suffix follows it. The alias
    // is what gets shortened, so the suffix survives however long the name is.
    for (const Case &c : {Case{0, ""}, Case{2, " 用户"}}) {
        SCOPED_TRACE(c.joinType);
        ZqControllerInfo info;
        // Eighty wide letters overflow the label, which forces the shortening.
        info.alias = QString(80, QChar('W'));
        info.joinType = c.joinType;
        window.switchToControlled(info);
        const QString shown = name->text();
        // The width is measured with the label's own font, so the check holds for whichever font
        // the machine supplies.
        EXPECT_LE(metrics.horizontalAdvance(shown), name->width());
        EXPECT_TRUE(shown.startsWith("WWW")) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QChar(0x2026) + QString::fromUtf8(c.suffix))) << shown.toStdString();
        // What the controller record holds stays whole.
        EXPECT_EQ(view->controllerInfo().alias, info.alias);
    }
    // A name that fits is shown as it is.
    ZqControllerInfo shortName;
    shortName.alias = "Alice";
    shortName.joinType = 2;
    window.switchToControlled(shortName);
    EXPECT_EQ(name->text(), QString::fromUtf8("Alice 用户"));
}

// The window shown at start-up holds no controlled page; the first controller
// builds it, shown at once, and a second one reuses it.
TEST_F(MainWindowTest, ControlledPageIsBuiltForTheFirstController) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // findChild only searches the object tree, so asking cannot bring the page into being.
    // getInfoView is avoided because it has to return a view even when no controller has come.
    EXPECT_EQ(window.findChild<ZqControllerInfoView *>(), nullptr);
    EXPECT_EQ(window.getStack()->count(), 1);
    // Going to the normal page while already on it must not build the controlled page as a side
    // effect.
    window.switchToNormal();
    EXPECT_EQ(window.findChild<ZqControllerInfoView *>(), nullptr);

    ZqControllerInfo info;
    info.alias = "Alice";
    window.switchToControlled(info);
    ZqControllerInfoView *view = window.findChild<ZqControllerInfoView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window.getStack()->currentWidget(), window.getControlledPage());
    // Qt leaves a child added to an already visible parent hidden until something shows it, so the
    // late-built page needs this check of its own.
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->deviceName()->text(), QString("Alice"));
    window.switchToNormal();
    window.switchToControlled(info);
    EXPECT_EQ(window.findChildren<ZqControllerInfoView *>().size(), 1);
    // One normal page and one controlled page: the second switch added neither a view nor a stack
    // entry.
    EXPECT_EQ(window.getStack()->count(), 2);
}

TEST_F(MainWindowTest, ControlledPageTimerAndSwitchBack) {
    ZqControllerInfo info;
    info.alias = "<b>Bob</b>";
    info.joinType = 2;
    window.switchToControlled(info);
    ZqControllerInfoView *view = window.getInfoView();
    EXPECT_EQ(window.getStack()->currentWidget(), window.getControlledPage());
    EXPECT_TRUE(view->connectionTimer()->isActive());
    EXPECT_EQ(view->connectionTimer()->interval(), 1000);
    // The peer's alias is text, never markup.
    EXPECT_EQ(view->deviceName()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->deviceName()->text(), QString::fromUtf8("<b>Bob</b> 用户"));
    EXPECT_EQ(view->section()->text(), QString::fromUtf8("外部设备"));
    EXPECT_EQ(view->tag()->text(), QString::fromUtf8("远程协助"));

    // 86399 is 23*3600 + 59*60 + 59, the last second before the clock wraps; the tick after the
    // loop gives 00:00:00, not 24:00:00. This test never runs the event loop, so the real
    // one-second timer cannot slip in extra ticks.
    for (int i = 0; i < 86399; ++i) {
        tick(view);
    }
    EXPECT_EQ(view->headerDuration()->text(), QString("23:59:59"));
    EXPECT_EQ(view->cardDuration()->text(), QString::fromUtf8("连接时长 23:59:59"));
    tick(view);
    EXPECT_EQ(view->headerDuration()->text(), QString("00:00:00"));

    // A second controller restarts the count from zero.
    info.joinType = 1;
    // The switch comes without a return to the normal page, so the restart must happen in the
    // switch itself. The view pointer taken earlier stays in use because the page is reused.
    window.switchToControlled(info);
    EXPECT_EQ(view->headerDuration()->text(), QString("00:00:00"));
    EXPECT_EQ(view->section()->text(), QString::fromUtf8("本账号设备"));
    EXPECT_EQ(view->tag()->text(), QString::fromUtf8("远程控制"));
    // The day has just wrapped to zero, so the zero above alone would not show a restart; this
    // tick shows that counting goes on from there.
    tick(view);
    EXPECT_EQ(view->headerDuration()->text(), QString("00:00:01"));

    window.switchToNormal();
    EXPECT_EQ(window.getStack()->currentWidget(), window.getNormalPage());
    // Leaving the page stops the timer and zeroes the duration, so the next session does not begin
    // with the old time.
    EXPECT_FALSE(view->connectionTimer()->isActive());
    EXPECT_EQ(view->cardDuration()->text(), QString::fromUtf8("连接时长 00:00:00"));
}

TEST_F(MainWindowTest, DisconnectBarCountsDown) {
    // The window is shown first because a child's isVisible also depends on its parents.
    window.show();
    window.showDisconnectBar(15);
    EXPECT_TRUE(window.getDisconnectBar()->isVisible());
    EXPECT_EQ(window.getDisconnectLabel()->text(), QString::fromUtf8("服务器连接已断开，即将自动重连（15s）"));
    window.setDisconnectCountdown(3);
    EXPECT_EQ(window.getDisconnectLabel()->text(), QString::fromUtf8("服务器连接已断开，即将自动重连（3s）"));
    window.hideDisconnectBar();
    EXPECT_FALSE(window.getDisconnectBar()->isVisible());
}

TEST_F(MainWindowTest, CloseRequestsKeepTheWindowAndAskToQuitOnce) {
    window.show();
    QSignalSpy quit(&window, &ZqLiteMainWindow::quitRequested);
    // close() reports whether the window really closed; false means the close event was refused,
    // and the quit signal is all that comes of it.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(quit.count(), 1);

    QTest::mouseClick(window.getTitleBar()->closeButtonWidget(), Qt::LeftButton);
    // The title bar's button adds exactly one more request, so a click is not reported both by the
    // button and by a close event.
    EXPECT_EQ(quit.count(), 2);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(MainWindowTest, MinimisingHidesToATrayAndIconifiesWithoutOne) {
    // Not told of a tray, the window never hides: nothing could bring it back.
    EXPECT_FALSE(window.isTrayAvailable());
    for (const bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "with a tray" : "without a tray");
        window.setTrayAvailable(tray);
        // The pass without a tray leaves the window iconified; this restores it, so the second
        // pass starts from a normal window.
        window.showNormal();
        ASSERT_TRUE(window.isVisible());
        QTest::mouseClick(window.getTitleBar()->minimizeButton(), Qt::LeftButton);
        // Qt counts an iconified window as visible. Without a tray both values are therefore true,
        // and with one both are false, because the window is hidden and not minimised.
        EXPECT_EQ(window.isVisible(), !tray);
        EXPECT_EQ(window.isMinimized(), !tray);
    }
}

TEST_F(MainWindowTest, DisconnectButtonAsksToEndTheSession) {
    QSignalSpy disconnect(&window, &ZqLiteMainWindow::disconnectAllRequested);
    // disconnect() here is the view's getter for its button, not QObject::disconnect.
    QTest::mouseClick(window.getInfoView()->disconnect(), Qt::LeftButton);
    EXPECT_EQ(disconnect.count(), 1);
}

// The full client: launched when installed, else the dialog (one at a time).
class OfficialSwitchTest : public MainWindowTest {
protected:
    // Sets up what an installed client leaves behind: an executable and two registry values that
    // name the same fresh directory. The executable may be empty because it only has to exist;
    // launches are recorded, not run. Call this before the click on the switch button.
    void install() {
        const QString dir = QString::fromStdString(quillon::test::makeTempDir("full-client").string());
        QFile exe(dir + "/Quillon.exe");
        ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
        exe.close();
        exePath = exe.fileName();
        platform::RegistrySettings(
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillon")
            .setValue("UninstallString", dir + "/uninst.exe");
        platform::RegistrySettings("HKEY_CURRENT_USER\\Software\\Kelvora\\Quillon").setValue("instDir", dir);
    }
    quillon::test::FakeProcessApi processes;
    QString exePath;
};

TEST_F(OfficialSwitchTest, InstalledClientIsOpenedAndTheWindowStays) {
    install();
    window.show();
    QTest::mouseClick(window.getSwitchButton(), Qt::LeftButton);
    ASSERT_EQ(processes.spawned.size(), 1u);
    // Only the last element is compared, so a launcher in front of the path would not fail the
    // test.
    EXPECT_EQ(processes.spawned[0].back(), exePath.toStdString());
    EXPECT_EQ(window.getOfficialDialog(), nullptr);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(OfficialSwitchTest, NotInstalledOpensOneDialogAndANewOneAfterItIsGone) {
    window.move(100, 100);
    window.show();
    QTest::mouseClick(window.getSwitchButton(), Qt::LeftButton);
    // QPointer turns null when the dialog is deleted, so it can be held across the clicks without
    // dangling.
    QPointer<ZqLiteOfficialDialog> first = window.getOfficialDialog();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->parentWidget(), &window);
    EXPECT_TRUE(processes.spawned.empty());

    QTest::mouseClick(window.getSwitchButton(), Qt::LeftButton);
    // A click while the dialog exists must hand back the same object, not stack a second one.
    EXPECT_EQ(window.getOfficialDialog(), first.data());

    // The dialog goes without the window being told directly, so the window's own reference must
    // clear by itself; a stale one would block the next dialog or be used after the delete.
    delete first.data();
    EXPECT_EQ(window.getOfficialDialog(), nullptr);
    QTest::mouseClick(window.getSwitchButton(), Qt::LeftButton);
    EXPECT_NE(window.getOfficialDialog(), nullptr);
}

// The invitation, with the business API on loopback.
class InviteTest : public MainWindowTest {
protected:
    // The handler is registered before the server starts, and the deployment is in place before
    // the HTTP manager is initialised. The key and the CA file come from the test server, so its
    // signed answers and its certificate can be verified.
    void SetUp() override {
        server.server().Post(VrelApiPath::kGuestQrCodeAbstract,
                             [this](const httplib::Request &req, httplib::Response &res) {
                                 std::string body;
                                 {
                                     // The handler runs on a server thread. The lock covers just
                                     // the two copies and is released before the answer is signed.
                                     std::lock_guard<std::mutex> lock(mutex);
                                     requests.push_back(req.body);
                                     body = answer;
                                 }
                                 quillon::test::BusinessApiServer::signAnswer(req, res, body);
                             });
        server.start();
        VrelDeployment d;
        // The same address fills each slot, so the request reaches this server whichever one the
        // manager picks.
        d.apiAddresses = {server.baseUrl(), server.baseUrl(), server.baseUrl()};
        d.eventEndpoint = server.baseUrl();
        d.mainEndpoint = server.baseUrl();
        d.responseVerificationKeyPem = quillon::test::BusinessApiServer::answerPublicKeyPem();
        d.caFile = server.caFile();
        VrelDeployment::set(d);
        VrelBusinessEntry::getHttpManager()->setAddresses(d.apiAddresses);
        VrelBusinessEntry::getHttpManager()->resetAddressIndex();
        VrelBusinessEntry::getHttpManager()->init(false);
        // The tests take any clipboard text as the sign that a copy is done, so text left by an
        // earlier test would end the wait too soon.
        QGuiApplication::clipboard()->clear();
    }
    // The client side shuts down before the server it talks to. The empty deployment and address
    // list then leave later tests with no business host, which the plain window tests need.
    void TearDown() override {
        VrelBusinessEntry::getHttpManager()->uninit();
        server.stop();
        VrelDeployment::set(VrelDeployment());
        VrelBusinessEntry::getHttpManager()->setAddresses({});
    }

    // The clipboard must be empty on entry, or the wait ends at once with the old text. A timeout
    // records a failure and returns an empty string, so the caller's comparison fails as well.
    QString copyAndWait() {
        QTest::mouseClick(window.getCopyButton(), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 20000));
        return QGuiApplication::clipboard()->text();
    }

    // The handler uses the members declared below, and those are destroyed before the server.
    // TearDown therefore has to stop it while they still exist.
    quillon::test::BusinessApiServer server{quillon::test::LoopbackServer::Scheme::Https};
    std::mutex mutex;
    std::vector<std::string> requests;
    // The complete JSON body of the next answer, set by a test before it clicks.
    std::string answer;
};

TEST_F(InviteTest, CopiesTheInvitationWithTheLinkAndTheBadgeStandsInUntilTheAnswer) {
    answer = R"({"code":0,"msg":"ok","data":{"qrcode_id":"q1","jump_url":"https://share.example/j/1"}})";
    window.show();
    window.updateRemoteAssistInfo("123456789", "abcdefgh");
    QTest::mouseClick(window.getCopyButton(), Qt::LeftButton);
    // Until the answer the badge holds the button's place.
    ASSERT_NE(window.getCopiedWidget(), nullptr);
    EXPECT_EQ(window.getCopiedWidget()->geometry(), window.getCopyButton()->geometry());
    EXPECT_FALSE(window.getCopyButton()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 20000));
    // The invitation carries the raw values, not the spaced forms on the labels: 123456789 and not
    // "123 456 789".
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QString::fromUtf8("使用 KelvoraOrvo远程 即可对我发起远程协助\n设备ID：123456789\n设备验证码：abcdefgh\n"
                                "点击链接可直接发起远程协助：https://share.example/j/1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.getCopiedWidget() == nullptr; }, 5000));
    EXPECT_TRUE(window.getCopyButton()->isVisible());
    std::lock_guard<std::mutex> lock(mutex);
    // One click makes one request; a retry or a second send would show here.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("Windows 10.0.19045"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("123456789"), std::string::npos) << requests[0];
}

TEST_F(InviteTest, WithoutALinkTheInvitationHasNoLinkLine) {
    // Two ways to end up without a link: a successful answer whose address is empty, and a
    // business error with no data. Neither may stop the copy or leave a blank link line.
    const char *answers[] = {
        R"({"code":0,"msg":"ok","data":{"qrcode_id":"q1","jump_url":""}})",
        R"({"code":10001,"msg":"no","data":{}})",
    };
    window.show();
    window.updateRemoteAssistInfo("12345678", "abcdefg");
    for (const char *a : answers) {
        SCOPED_TRACE(a);
        answer = a;
        // Without this the second pass would read the first pass's text, which is identical, and
        // pass without copying anything.
        QGuiApplication::clipboard()->clear();
        EXPECT_EQ(copyAndWait(), QString::fromUtf8("使用 KelvoraOrvo远程 即可对我发起远程协助\n设备ID：12345678\n"
                                                   "设备验证码：abcdefg"));
    }
}

// Without a business host the request fails at once; the invitation is still
// copied, and "已复制" shows for it before the button comes back.
TEST_F(MainWindowTest, ACopyWhoseLinkRequestFailsAtOnceStillShowsTheBadge) {
    QGuiApplication::clipboard()->clear();
    // The hold must outlast the wait for the clipboard below, since the badge is checked only
    // after the text has arrived.
    window.setCopiedBadgeHoldMs(300);
    window.show();
    window.updateRemoteAssistInfo("123456789", "abcdefgh");
    // The second round shows that the button comes back usable and that the badge can be built
    // again after it was removed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QTest::mouseClick(window.getCopyButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 20000));
        EXPECT_EQ(
            QGuiApplication::clipboard()->text(),
            QString::fromUtf8("使用 KelvoraOrvo远程 即可对我发起远程协助\n设备ID：123456789\n设备验证码：abcdefgh"));
        ASSERT_NE(window.getCopiedWidget(), nullptr);
        EXPECT_TRUE(window.getCopiedWidget()->isVisible());
        EXPECT_FALSE(window.getCopyButton()->isVisible());
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.getCopiedWidget() == nullptr; }, 5000));
        EXPECT_TRUE(window.getCopyButton()->isVisible());
        QGuiApplication::clipboard()->clear();
    }
}

TEST_F(InviteTest, WindowGoneBeforeTheAnswerDropsIt) {
    answer = R"({"code":0,"msg":"ok","data":{"qrcode_id":"q1","jump_url":"https://share.example/j/1"}})";
    // On the heap, so that it can be deleted between the click and the answer; the fixture's own
    // window takes no part.
    auto *other = new ZqLiteMainWindow();
    other->updateRemoteAssistInfo("123456789", "abcdefgh");
    QTest::mouseClick(other->getCopyButton(), Qt::LeftButton);
    delete other;
    // There is no event to wait for when nothing should happen, so a fixed time lets a late answer
    // arrive. It must neither touch the deleted window nor fill the clipboard.
    QTest::qWait(1500);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

// Pictures of the two pages. With SHELL_SHOT_DIR set they are saved there
// for a look (run under Xvfb with QT_QPA_PLATFORM=xcb).
void save(const QImage &image, const char *name) {
    // With the variable unset or empty nothing is written, and the tests still check their pixels.
    const QByteArray dir = qgetenv("SHELL_SHOT_DIR");
    if (!dir.isEmpty()) {
        image.save(QString::fromLocal8Bit(dir) + "/" + name);
    }
}

TEST_F(MainWindowTest, PicturesOfTheIdleAndTheControlledWindow) {
    window.updateRemoteAssistInfo("123456789", "abcdefgh");
    window.showDisconnectBar(15);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QImage idle = window.grab().toImage();
    // grab() returns device pixels; dividing by the pixel ratio gives the logical size, so the
    // check also holds on a scaled display.
    EXPECT_EQ(idle.size() / idle.devicePixelRatio(), QSize(680, 480));
    // The title strip's own background, the white card below the bar.
    EXPECT_EQ(idle.pixelColor(300, 10), QColor(240, 245, 248));
    save(idle, "main_window_idle.png");

    window.hideDisconnectBar();
    ZqControllerInfo info;
    info.alias = "Alice";
    info.joinType = 2;
    window.switchToControlled(info);
    // 75 ticks put 00:01:15 into the picture, so minutes and seconds both show something other
    // than zero.
    for (int i = 0; i < 75; ++i) {
        tick(window.getInfoView());
    }
    QTest::qWait(50);
    QImage controlled = window.grab().toImage();
    // The header's blue gradient.
    const QColor header = controlled.pixelColor(20, 49 + 120);
    // Ranges instead of an exact colour, because the shade of a gradient depends on where it is
    // sampled.
    EXPECT_GT(header.blue(), 200);
    EXPECT_LT(header.red(), 120);
    save(controlled, "main_window_controlled.png");
}

} // namespace
