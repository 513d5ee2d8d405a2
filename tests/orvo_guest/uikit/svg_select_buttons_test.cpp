/*
 * Tests two buttons that act as toggles: a left press selects and emits the click, and the next
 * press only clears the selection without a signal. Hover and leave events change the look as long
 * as the button isn't selected. A deferred deselect goes through a timer, so those checks have to
 * spin the event loop. The second button keeps a list of images and paints a background by mouse
 * state, which is checked by rendering it into an image.
 */
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/svg_select_button.h"

namespace {

using namespace UiKit;

const QString kCloseImages = ":/OrvoGuest/resource/images/hometitle/close";

// Delivers the event synchronously and without moving the real cursor, so hover changes happen
// exactly where the test asks for them.
void sendToSelect(QWidget *w, QEvent::Type type) {
    QEvent e(type);
    QApplication::sendEvent(w, &e);
}

// Selection and click both happen on the press, so the count is already 1 before any release.
TEST(SvgSelectButton, PressSelectsAndASecondPressOnlyClears) {
    SvgSelectButton button;
    button.setImage("hometitle/close", true);
    button.resize(48, 48);
    button.show();
    QSignalSpy clicked(&button, &SvgSelectButton::btnClicked);

    sendToSelect(&button, QEvent::Enter);
    EXPECT_EQ(button.shownImage(), kCloseImages + "_hover.svg");
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(button.isSelected());
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.shownImage(), kCloseImages + "_clicked.svg");
    // Selected: Enter and Leave keep the pressed look.
    sendToSelect(&button, QEvent::Leave);
    sendToSelect(&button, QEvent::Enter);
    EXPECT_EQ(button.shownImage(), kCloseImages + "_clicked.svg");
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));

    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(button.isSelected());
    // The second press leaves the count at 1. The pressed image also stays, because the cursor is
    // still over the button, and only Leave brings back the normal one.
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.shownImage(), kCloseImages + "_clicked.svg");
    sendToSelect(&button, QEvent::Leave);
    EXPECT_EQ(button.shownImage(), kCloseImages + "_normal.svg");

    // Right presses don't select, so the toggle must still be off.
    QTest::mousePress(&button, Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_FALSE(button.isSelected());

    button.setButtonEnabled(false);
    EXPECT_EQ(button.shownImage(), kCloseImages + "_disabled.svg");
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(button.isSelected());
    // While disabled, a left press neither selects nor emits, so the count from the first press is
    // unchanged.
    EXPECT_EQ(clicked.count(), 1);
}

// changeImage swaps the look only. Its last flag chooses the pressed image but never marks the
// button as selected, which is why isSelected() stays false in each case.
TEST(SvgSelectButton, ChangeImageAndDeselectLater) {
    SvgSelectButton orphan;
    orphan.changeImage("hometitle/min", true, true); // no SVG child yet: nothing happens
    EXPECT_TRUE(orphan.shownImage().isEmpty());

    SvgSelectButton button;
    button.setImage("hometitle/close", true);
    const QString min = ":/OrvoGuest/resource/images/hometitle/min";
    const struct {
        bool enabled, selected;
        QString shown;
    } cases[] = {
        {true, true, min + "_clicked.svg"}, {true, false, min + "_normal.svg"}, {false, false, min + "_disabled.svg"}};
    for (const auto &c : cases) {
        button.changeImage("hometitle/min", c.enabled, c.selected);
        EXPECT_EQ(button.shownImage(), c.shown);
        EXPECT_FALSE(button.isSelected());
    }

    // The last case passed enabled as false, yet this press still selects: that flag affects the
    // image, not whether presses are accepted.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(1, 1));
    ASSERT_TRUE(button.isSelected());
    button.deselectLater();
    EXPECT_TRUE(button.isSelected()); // not before the event loop runs
    // qWaitFor runs the event loop until the timer has cleared the selection, or fails after 2000
    // ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !button.isSelected(); }, 2000));
    EXPECT_EQ(button.shownImage(), min + "_normal.svg");

    // A button deleted before its timer fires is never touched by it.
    auto *doomed = new SvgSelectButton;
    doomed->setImage("hometitle/close", true);
    doomed->deselectLater();
    delete doomed;
    // Spins the loop after the deletion, giving a timer that outlived the button the chance to
    // fire and touch freed memory.
    QTest::qWait(30);
}

TEST(SvgSelectChangeButton, StatesImagesAndPaint) {
    SvgSelectChangeButton button;
    // Repeated calls append to the list instead of replacing it. The names already include a
    // state, so only the resource prefix and .svg are added.
    button.setImages({"hometitle/close_normal"});
    button.setImages({"hometitle/min_normal"});
    EXPECT_EQ(button.images(), QStringList({":/OrvoGuest/resource/images/hometitle/close_normal.svg",
                                            ":/OrvoGuest/resource/images/hometitle/min_normal.svg"}));
    button.resize(40, 40);
    button.show();
    QSignalSpy clicked(&button, &SvgSelectChangeButton::btnClicked);

    sendToSelect(&button, QEvent::Enter);
    // The state is 1 under the cursor, 2 when pressed and 0 otherwise. While selected, Leave
    // doesn't reset it from 2.
    EXPECT_EQ(button.mouseState(), 1);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(button.mouseState(), 2);
    EXPECT_TRUE(button.isSelected());
    sendToSelect(&button, QEvent::Leave);
    EXPECT_EQ(button.mouseState(), 2);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(button.isSelected());
    EXPECT_EQ(clicked.count(), 1);
    sendToSelect(&button, QEvent::Leave);
    EXPECT_EQ(button.mouseState(), 0);

    const struct {
        int state;
        QColor colour;
    } colours[] = {{0, {215, 220, 224}}, {3, {215, 220, 224}}, {1, {0, 0, 0, 51}}, {2, {0, 0, 0, 64}}, {4, QColor()}};
    for (const auto &c : colours) {
        EXPECT_EQ(SvgSelectChangeButton::backgroundColor(c.state), c.colour) << c.state;
    }

    // Any index paints without failing; one outside the list shows only the background.
    for (int index : {0, 1, 2, -1}) {
        button.setImageIndex(index);
        QImage shot(button.size(), QImage::Format_ARGB32_Premultiplied);
        shot.fill(Qt::transparent);
        button.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_EQ(shot.pixelColor(20, 1), QColor(215, 220, 224)) << index;
    }

    // The timer is started before the press, yet it clears the selection made afterwards: it acts
    // on the state at the moment it fires.
    button.deselectLater();
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(button.isSelected());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !button.isSelected(); }, 2000));
}

} // namespace
