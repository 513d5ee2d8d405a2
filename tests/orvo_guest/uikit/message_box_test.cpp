/*
 * Checks the geometry, visible parts and signals of small Qt widgets by reading their state right
 * after each call, mostly without showing them. A message box usually gets its options first and
 * then setMessage, after which sizes and positions are compared with sums of fixed margins. Clicks
 * go straight to the buttons and timer slots are invoked by name, so no test waits for real time.
 * The last test does show a window, and it also fills the process-wide string table, which it has
 * to clear again.
 */
#include <cstdlib>
#include <fstream>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/background_frame.h"
#include "orvo_guest/uikit/newui/command_message_box.h"
#include "orvo_guest/uikit/newui/mask_frame.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "orvo_guest/uikit/newui/svg_icon_check_box.h"
#include "orvo_guest/uikit/newui/vrel_multi_line_text_edit.h"
#include "support/temp_sysroot.h"
#include "xbase/string_table.h"

namespace {

using namespace UiKit;

TEST(CommandMessageBox, LayoutFollowsWhatIsShown) {
    {
        CommandMessageBox box;
        box.setMessage("", "", "");
        EXPECT_EQ(box.size(), QSize(448, 128));
        // The box is never shown, so isVisible() would be false for every child; isHidden() still
        // tells which parts were hidden on purpose.
        EXPECT_TRUE(box.titleLabel()->isHidden());
        EXPECT_TRUE(box.contentLabel()->isHidden());
        EXPECT_TRUE(box.okButton()->isHidden());
        // Buttons sit 56 above the bottom edge: 128 - 56 = 72 here, and contentBottom + 104 - 56 =
        // contentBottom + 48 in the third case.
        EXPECT_EQ(box.cancelButton()->y(), 72);
    }
    {
        CommandMessageBox box;
        box.setMessage("Quit?", "", "Quit");
        EXPECT_EQ(box.height(), box.titleLabel()->height() + 24 + 104);
        EXPECT_EQ(box.okButton()->text(), "Quit");
    }
    {
        CommandMessageBox box;
        box.setMessage("Quit?", "The session ends and the peer is told.", "Quit");
        const int contentBottom = box.contentLabel()->y() + box.contentLabel()->height();
        // Top margin 24, one title line of 24, then a gap of 12 puts the content at 60.
        EXPECT_EQ(box.contentLabel()->y(), 24 + 24 + 12);
        EXPECT_EQ(box.height(), contentBottom + 104);
        EXPECT_EQ(box.okButton()->y(), contentBottom + 48);

        CommandMessageBox checked;
        checked.setCheckBoxText("Do not ask again");
        checked.setCheckBoxVisible(true);
        checked.setMessage("Quit?", "The session ends and the peer is told.", "Quit");
        EXPECT_EQ(checked.checkBox()->y(), contentBottom + 12);
        // A visible check box adds its own 16 plus the gap of 12 above it, so everything below
        // moves down by 28.
        EXPECT_EQ(checked.height(), box.height() + 16 + 12);
    }
    {
        CommandMessageBox box;
        box.setMessage("T", "C", "OK");
        box.setCancelText("");
        EXPECT_TRUE(box.cancelButton()->isHidden());
        // Without a cancel button, OK moves into its place instead of leaving a gap at the edge.
        EXPECT_EQ(box.okButton()->pos(), box.cancelButton()->pos());
    }
}

TEST(CommandMessageBox, ConfirmEntersTheWaitingStateAndEachSignalFiresOnce) {
    CommandMessageBox box;
    box.setMessage("Quit?", "Body", "Quit");
    box.setMessage("Quit?", "Body", "Quit"); // laid out twice: still one connection
    QSignalSpy confirm(&box, &CommandMessageBox::sigConfirmClicked);
    QSignalSpy cancel(&box, &CommandMessageBox::sigCancelClicked);
    QSignalSpy close(&box, &CommandMessageBox::sigCloseWindow);
    box.cancelButton()->click();
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_EQ(close.count(), 1);
    box.okButton()->click();
    EXPECT_EQ(confirm.count(), 1);
    // The one close counted here still comes from the cancel click above.
    EXPECT_EQ(close.count(), 1); // waiting: the box stays open
    EXPECT_TRUE(box.okButton()->isHidden());
    EXPECT_FALSE(box.cancelButton()->isEnabled());
    EXPECT_FALSE(box.loadingWidget()->isHidden());
    EXPECT_EQ(box.loadingWidget()->pos(), box.okButton()->pos());
    ASSERT_NE(box.spinIconWidget()->animation(), nullptr);
    EXPECT_EQ(box.spinIconWidget()->animation()->state(), QAbstractAnimation::Running);
    // In Qt's #AARRGGBB form this is black with alpha 0x59, 89 of 255 or about 35%, so the body
    // text is drawn faintly while waiting.
    EXPECT_TRUE(box.contentLabel()->text().contains("#59000000"));

    CommandMessageBox plain;
    // With the waiting state off, a confirm click also asks for the window to be closed.
    plain.setLoadingOnConfirm(false);
    plain.setMessage("T", "C", "OK");
    QSignalSpy order(&plain, &CommandMessageBox::sigCloseWindow);
    QSignalSpy confirmed(&plain, &CommandMessageBox::sigConfirmClicked);
    plain.okButton()->click();
    EXPECT_EQ(confirmed.count(), 1);
    EXPECT_EQ(order.count(), 1);
}

TEST(CommandMessageBox, MultiLineTitleShortensTheEmbeddedName) {
    CommandMessageBox box;
    box.setMultiLineTitle(true);
    box.setTitleMaxLines(1);
    const QString name = "a-very-long-device-name-that-never-ends-and-goes-on-and-on";
    // The name is also given on its own so that only this part of the title is shortened; the
    // words before and after it must survive.
    box.setTitleEmbeddedText(name);
    box.setMessage("Disconnect " + name + " now?", "", "OK");
    EXPECT_TRUE(box.titleLabel()->isHidden());
    EXPECT_FALSE(box.titleEdit()->isHidden());
    const QString shown = box.titleEdit()->toPlainText();
    EXPECT_TRUE(shown.startsWith("Disconnect a-very"));
    EXPECT_TRUE(shown.endsWith("... now?"));
}

TEST(SvgIconCheckBox, ShowsTheCheckedIconWhilePressed) {
    SvgIconCheckBox box;
    box.setIcons("checked.svg", "unchecked.svg");
    EXPECT_EQ(box.currentIcon(), "unchecked.svg");
    // setDown() presses the button without toggling it, so the icon follows the press and not just
    // the checked state.
    box.setDown(true);
    EXPECT_EQ(box.currentIcon(), "checked.svg");
    box.setText("Remember");
    // The hint is 20 fixed pixels plus the text width, so this font must match the widget's own in
    // family, pixel size and weight.
    QFont font("Microsoft YaHei UI");
    font.setPixelSize(12);
    font.setWeight(50);
    EXPECT_EQ(box.sizeHint().width(), 4 + 16 + QFontMetrics(font).horizontalAdvance("Remember"));
}

TEST(BackgroundFrames, SizesAndMasks) {
    BackgroundFrame frame(nullptr, true);
    frame.setContentFixedSize(300, 100);
    // The shadow adds 20 on each side: 300 + 40 by 100 + 40.
    EXPECT_EQ(frame.size(), QSize(340, 140));
    EXPECT_TRUE(frame.windowFlags() & Qt::FramelessWindowHint);
    const QImage card = BackgroundFrame::buildBackgroundPixmap(&frame).toImage();
    EXPECT_EQ(card.size(), QSize(340, 140));
    EXPECT_EQ(card.pixelColor(170, 70), QColor(Qt::white));
    EXPECT_LT(card.pixelColor(1, 1).alpha(), 40); // the shadow fades out at the border

    EXPECT_FALSE(MaskFrame::hasInstance());
    auto *a = new MaskFrame;
    MaskFrame b;
    // Deleting the older of two live masks must not make hasInstance() forget the newer one.
    delete a;
    EXPECT_TRUE(MaskFrame::hasInstance());
    QWidget big;
    big.resize(2000, 10);
    b.centerChild(&big);
    // Centring a child wider than the mask would give a negative x, which is held at 0; y is (704
    // - 10) / 2 = 347.
    EXPECT_EQ(big.pos(), QPoint(0, (704 - 10) / 2));
}

TEST(SpinIcons, LabelTurnsByItsStepOnInjectedTicks) {
    SpinIconLabel label;
    label.setImage(QSize(24, 24), "devicelist/offline_loading.svg");
    label.setStep(30);
    QMetaObject::invokeMethod(&label, "onTimer");
    QMetaObject::invokeMethod(&label, "onTimer");
    EXPECT_DOUBLE_EQ(label.angle(), 60);
    label.setStep(-100);
    QMetaObject::invokeMethod(&label, "onTimer");
    // 60 - 100 would be -40; the angle ends at 0 and is neither left negative nor wrapped to 320.
    EXPECT_DOUBLE_EQ(label.angle(), 0);
    label.start(30);
    EXPECT_TRUE(label.isSpinning());
    label.stop();
    EXPECT_FALSE(label.isSpinning());
}

// Shows a message box on its card; with QUILLON_SCREENSHOT_DIR set (under
// xvfb-run with the xcb platform) the window is saved there for a look.
TEST(CommandMessageBoxScreenshot, CardWithBox) {
    const std::string table = (quillon::test::makeTempDir("strings") / "strings.txt").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load() reads it.
    std::ofstream(table) << "STRID_CANCEL=Cancel\n";
    ASSERT_TRUE(StringTable::load(table));
    BackgroundFrame card(nullptr, true);
    auto *box = new CommandMessageBox(&card);
    box->setCheckBoxText("Do not ask again");
    box->setCheckBoxVisible(true);
    box->setMessage("Quit Quillon?", "Remote sessions end when you quit. 远程协助会话将会结束。", "Quit");
    auto *layout = new QVBoxLayout(&card);
    layout->setContentsMargins(BackgroundFrame::shadowWidth(), BackgroundFrame::shadowWidth(),
                               BackgroundFrame::shadowWidth(), BackgroundFrame::shadowWidth());
    layout->addWidget(box);
    // Read only after setMessage() has laid the box out, since the message decides its height.
    card.setContentFixedSize(box->width(), box->height());
    card.show();
    QApplication::processEvents();
    const QImage shot = card.grab().toImage();
    EXPECT_EQ(shot.size(), card.size() * shot.devicePixelRatio());
    EXPECT_EQ(box->cancelButton()->text(), "Cancel");
    // The table is shared by the whole process; it is cleared before the asserts below, which
    // would leave the test early on failure.
    StringTable::instance().clear();
    if (const char *dir = std::getenv("QUILLON_SCREENSHOT_DIR")) {
        ASSERT_TRUE(shot.save(QDir(dir).filePath("command_message_box.png")));
        ASSERT_TRUE(box->grab().save(QDir(dir).filePath("command_message_box_body.png")));
    }
}

} // namespace
