/*
 * Drives the image buttons with hand-made mouse events and checks image, text colour and click
 * signal together. A button picks its image by adding a state suffix to a base path, and a click
 * counts only when the left button is released inside the widget. The toast test shows that its
 * two buttons reach separate signals, and the area code test adds the label's text and width.
 */
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/area_code_button.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/newui/svg_push_button_ex.h"
#include "orvo_guest/uikit/newui/vrel_toast_widget.h"

namespace {

using namespace UiKit;

// Sends one event only, so a full click takes a press and a release from the caller. The position
// is local to the widget and may lie outside it.
void press(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, button, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

TEST(SvgPushButtonEx, StatesAndClicksOnlyOnALeftReleaseInside) {
    SvgPushTextButton button;
    button.resize(80, 28);
    button.setImage("uikit/vrel_toast_widget_confirm");
    ButtonTextInfo info;
    info.hoverColor = QColor(1, 1, 1);
    info.pressedColor = QColor(2, 2, 2);
    info.disabledColor = QColor(3, 3, 3);
    button.setTextInfo(info);
    QSignalSpy clicked(&button, &SvgPushButtonEx::btnClicked);
    // The button adds the resource prefix before the given name and the state and .svg after it.
    const QString base = ":/OrvoGuest/resource/images/uikit/vrel_toast_widget_confirm_";

    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.currentImagePath(), base + "hover.svg");
    EXPECT_EQ(button.textColor(), QColor(1, 1, 1));
    press(&button, QEvent::MouseButtonPress, {10, 10});
    EXPECT_EQ(button.currentImagePath(), base + "clicked.svg");
    EXPECT_EQ(button.textColor(), QColor(2, 2, 2));
    press(&button, QEvent::MouseButtonRelease, {10, 10});
    EXPECT_EQ(clicked.count(), 1);

    press(&button, QEvent::MouseButtonPress, {10, 10});
    // The button is 80 px wide, so x 200 is outside and the release cancels the click.
    press(&button, QEvent::MouseButtonRelease, {200, 10}); // outside
    press(&button, QEvent::MouseButtonPress, {10, 10}, Qt::RightButton);
    press(&button, QEvent::MouseButtonRelease, {10, 10}, Qt::RightButton);
    EXPECT_EQ(clicked.count(), 1);

    button.setEnabled(false);
    // A disabled widget gets no mouse handling, so this release changes neither the count nor the
    // disabled look.
    press(&button, QEvent::MouseButtonRelease, {10, 10});
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.currentImagePath(), base + "disabled.svg");
    EXPECT_EQ(button.textColor(), QColor(3, 3, 3));
}

// Clicking one button must leave the other's counter unchanged, which would catch crossed
// connections.
TEST(VrelToastWidget, EachButtonReportsItself) {
    VrelToastWidget toast;
    toast.setText("A new version is ready");
    QSignalSpy confirm(&toast, &VrelToastWidget::sigConfirm);
    QSignalSpy close(&toast, &VrelToastWidget::sigClose);
    press(toast.confirmButton(), QEvent::MouseButtonPress, {5, 5});
    press(toast.confirmButton(), QEvent::MouseButtonRelease, {5, 5});
    EXPECT_EQ(confirm.count(), 1);
    EXPECT_EQ(close.count(), 0);
    press(toast.closeButton(), QEvent::MouseButtonPress, {5, 5});
    press(toast.closeButton(), QEvent::MouseButtonRelease, {5, 5});
    EXPECT_EQ(confirm.count(), 1);
    EXPECT_EQ(close.count(), 1);
    EXPECT_EQ(toast.confirmButton()->size(), QSize(80, 28));
    EXPECT_TRUE(toast.windowFlags() & Qt::Tool);
}

} // namespace

namespace {

// Unnamed namespaces in one source file are the same namespace, so press() from above is usable
// here.
TEST(AreaCodeButton, CodeLayoutAndClick) {
    UiKit::AreaCodeButton button;
    EXPECT_TRUE(button.isDefaultAreaCode());
    EXPECT_EQ(button.size(), QSize(68, 24));
    button.setAreaCode("852");
    EXPECT_EQ(button.codeLabel()->text(), "+852");
    EXPECT_FALSE(button.isDefaultAreaCode());
    // The label width is a multiple of 4 and never below the text's width, so the code isn't cut
    // off.
    EXPECT_EQ(button.codeLabel()->width() % 4, 0);
    EXPECT_GE(button.codeLabel()->width(), Common::getTextWidth("+852", 16, 50));
    QSignalSpy clicked(&button, &UiKit::AreaCodeButton::btnClicked);
    press(&button, QEvent::MouseButtonPress, {5, 5});
    EXPECT_TRUE(button.shownImage().endsWith("history_phone_clicked.svg"));
    press(&button, QEvent::MouseButtonRelease, {5, 5});
    // The widget is 68 px wide, so this release at x 500 falls outside and the count stays at 1.
    press(&button, QEvent::MouseButtonRelease, {500, 5});
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_TRUE(button.shownImage().endsWith("history_phone_clicked.svg")); // until the cursor leaves
}

} // namespace
