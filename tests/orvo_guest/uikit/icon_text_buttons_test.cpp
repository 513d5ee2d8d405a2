/*
 * Drives the icon-and-text buttons with synthetic mouse events and checks the state number, style
 * sheet, layout order and click signal that follow. In the checks on both clickable buttons, 0 is
 * idle, 1 hovered and 2 pressed; IconTextButton adds 3 for disabled. Events are delivered
 * synchronously, so each expectation can read the new state on the next line. IconTextButton
 * builds its labels and layout in init, so the tests also call its setters before init and after
 * an init that builds nothing. The last test covers a push button whose look comes from a sheet
 * chosen by type.
 */
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/icon_text_button.h"
#include "orvo_guest/uikit/newui/svg_label.h"

namespace {

using namespace UiKit;

// The same point serves as local and window position, which fits a top-level widget; only the
// global position is mapped.
void sendEnter(QWidget *w, QPoint local) {
    QEnterEvent enter(local, local, w->mapToGlobal(local));
    QApplication::sendEvent(w, &enter);
}

void sendLeave(QWidget *w) {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w, &leave);
}

TEST(IconTextButton, ClickOnlyOnALeftReleaseInside) {
    IconTextButton button;
    button.init(0, "hometitle/close", "Close");
    button.resize(80, 24);
    button.show();
    QSignalSpy clicked(&button, &IconTextButton::sigButtonClicked);

    sendEnter(&button, QPoint(10, 10));
    EXPECT_EQ(button.status(), 1);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(button.status(), 2);
    EXPECT_TRUE(button.iconLabel()->shownImage().endsWith("close_clicked.svg"));
    // A release inside returns to the hovered state 1, not to 0, because the pointer is still over
    // the button.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.status(), 1);

    // Released outside: no click, the pressed look stays until Leave.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.status(), 2);
    sendLeave(&button);
    EXPECT_EQ(button.status(), 0);

    // The right button must leave both the state at 0 and the count at 1, on press as well as on
    // release.
    QTest::mousePress(&button, Qt::RightButton, {}, QPoint(10, 10));
    QTest::mouseRelease(&button, Qt::RightButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.status(), 0);
}

TEST(IconTextButton, DisabledIgnoresTheMouseAndUsesDisabledLooks) {
    IconTextButton button;
    button.init(1, "hometitle/close", "Close");
    button.setColors({"red", "green", "blue", "gray"});
    EXPECT_TRUE(button.textLabel()->styleSheet().contains("rgba(0, 0, 0, 230)")); // not applied yet
    // Colours given to setColors take effect with the next state change. Disabling is such a
    // change and picks the fourth colour, gray, for state 3.
    button.setButtonEnabled(false);
    EXPECT_EQ(button.status(), 3);
    EXPECT_TRUE(button.textLabel()->styleSheet().contains("color:gray;"));
    EXPECT_EQ(IconTextButton::backgroundColor(button.status()), QColor(249, 249, 249, 153));
    // Rendering with DrawChildren alone leaves out the window background, so on a transparent
    // image the alpha comes from the button's own painting. Row 0 lies in the 2-pixel top margin,
    // where neither icon nor text covers the background.
    QImage shot(button.size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::transparent);
    button.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, 0).alpha(), 153);

    QSignalSpy clicked(&button, &IconTextButton::sigButtonClicked);
    button.show();
    sendEnter(&button, QPoint(5, 5));
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(button.status(), 3);
    // Enabling must bring clicks back without another init, so the count goes from 0 to 1.
    button.setButtonEnabled(true);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 1);
}

TEST(IconTextButton, LayoutTypesAndOperationsBeforeInit) {
    struct Case {
        int type;
        QMargins margins;
        bool iconFirst;
    };
    // The two types mirror each other: the wide margin of 8 is on the text's side, right for type
    // 0 and left for type 1.
    for (const Case &c : {Case{0, {2, 2, 8, 2}, true}, Case{1, {8, 2, 2, 2}, false}}) {
        IconTextButton button;
        button.init(c.type, "hometitle/close", "Refresh");
        ASSERT_NE(button.layout(), nullptr);
        EXPECT_EQ(button.layout()->contentsMargins(), c.margins);
        EXPECT_EQ(button.layout()->indexOf(button.iconLabel()), c.iconFirst ? 0 : 1);
        EXPECT_EQ(button.height(), 24);
    }
    // Before init, and with an unknown type, nothing is built and nothing fails.
    for (int type : {-1, 2, 7}) {
        IconTextButton button;
        button.setText("x");
        button.setIcon("hometitle/close");
        button.setButtonEnabled(false);
        button.init(type, "hometitle/close", "x");
        EXPECT_EQ(button.layout(), nullptr);
        EXPECT_EQ(button.textLabel(), nullptr);
        // These calls come after an init that built nothing, so they have to cope with a text
        // label that is still null.
        button.setText("y");
        button.applyState(1);
    }
}

TEST(IconTextButton, AutoResizeFollowsTheText) {
    IconTextButton button;
    button.setAutoResize(true);
    button.init(0, "hometitle/close", "A");
    // The width for "A" is measured first and only compared, since exact widths depend on the
    // font.
    const int narrow = button.width();
    button.setText("A much longer label text");
    EXPECT_GT(button.width(), narrow);
}

TEST(VrelImageTextButton, ClickOnlyOnALeftReleaseInside) {
    for (int textFirst : {0, 1}) {
        VrelImageTextButton button(nullptr, textFirst);
        button.setIcon("hometitle/close");
        button.setText("Share");
        button.resize(120, 32);
        button.show();
        auto *box = button.layout();
        // Comparing the two indexes, rather than fixed numbers, holds even if the layout contains
        // other items such as spacing.
        EXPECT_EQ(box->indexOf(button.iconLabel()) < box->indexOf(button.textLabel()), textFirst == 0);
        QSignalSpy clicked(&button, &VrelImageTextButton::buttonClicked);

        // No Enter is sent here: a press alone leads to state 2 and the 0.7 in the text style.
        QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
        EXPECT_EQ(button.state(), 2);
        EXPECT_TRUE(button.textLabel()->styleSheet().contains("0.7"));
        QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
        EXPECT_EQ(clicked.count(), 1);
        EXPECT_EQ(button.state(), 1);

        QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(300, 10));
        EXPECT_EQ(clicked.count(), 1);
        // Unlike IconTextButton, which keeps its pressed look until Leave, this button drops to 0
        // as soon as the release lands outside.
        EXPECT_EQ(button.state(), 0);

        QTest::mouseClick(&button, Qt::RightButton, {}, QPoint(10, 10));
        EXPECT_EQ(clicked.count(), 1);
    }
}

TEST(VrelPushButton, MissingSheetsLeaveTheStyleAlone) {
    VrelPushButton button;
    button.setStyleSheet("QPushButton{color:red;}");
    // The red sheet is a marker: a type that replaced it, even with an empty string, would fail
    // the comparison. The streamed type tells which one did.
    for (int type : {0, 1, 2, 3, -1}) {
        button.setButtonType(type);
        EXPECT_EQ(button.styleSheet(), "QPushButton{color:red;}") << type;
    }
}

} // namespace
