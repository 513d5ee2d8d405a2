/*
 * Checks the frameless content widget, the shadow pixmap and the box that places a content widget
 * inside a shadow margin. Sizes are compared with fixed paddings, and colours are read from
 * rendered images at chosen points. The box takes its size from the content and has to follow when
 * the content is resized.
 */
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/command_message_box.h"
#include "orvo_guest/uikit/newui/common_content_box.h"
#include "orvo_guest/uikit/newui/message_content_widget.h"
#include "orvo_guest/uikit/newui/shadow_pixmap.h"

namespace {

using namespace UiKit;

TEST(MessageContentWidget, GeometryAndRequests) {
    MessageContentWidget fixed(QSize(200, 100));
    EXPECT_EQ(fixed.size(), QSize(200, 100));
    EXPECT_EQ(fixed.minimumSize(), fixed.maximumSize());
    EXPECT_TRUE(fixed.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(fixed.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(fixed.dragArea().isNull());

    // Integer division truncates towards zero, also when the area is smaller.
    const struct {
        int w, h;
        QPoint expected;
    } cases[] = {
        {400, 300, {100, 100}}, {201, 101, {0, 0}}, {203, 103, {1, 1}}, {100, 50, {-50, -25}}, {99, 49, {-50, -25}}};
    // Half the difference to the 200 x 100 widget is taken: 203 gives 3 / 2 = 1, and 99 gives -101
    // / 2 = -50, where rounding down would give -51.
    for (const auto &c : cases) {
        EXPECT_EQ(fixed.centeredPosition(c.w, c.h), c.expected) << c.w << "x" << c.h;
    }

    QSignalSpy spy(&fixed, &MessageContentWidget::sigBlockMove);
    fixed.setMoveBlocked(true);
    fixed.setMoveBlocked(false);
    // Each call emits the signal once with its own value.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_FALSE(spy.at(1).at(0).toBool());

    MessageContentWidget free;
    EXPECT_NE(free.minimumSize(), free.maximumSize());
}

TEST(ShadowPixmap, CornersAndInteriorAtRatioOne) {
    QWidget widget;
    widget.setFixedSize(528, 250);
    const QPixmap shadow = buildShadowPixmap(&widget);
    ASSERT_FALSE(shadow.isNull());
    EXPECT_EQ(shadow.size(), QSize(528, 250));
    EXPECT_DOUBLE_EQ(shadow.devicePixelRatio(), 1.0);
    const QImage image = shadow.toImage();
    // The interior (48, 48, 432, 154) is filled with the light box colour.
    for (const QPoint p : {QPoint(48, 48), QPoint(479, 201), QPoint(264, 125)}) {
        EXPECT_EQ(image.pixelColor(p), QColor(248, 251, 253)) << p.x() << "," << p.y();
    }
    // The outer edge is shadow only: transparent-ish, never the box colour.
    EXPECT_LT(image.pixelColor(0, 0).alpha(), 40);
    EXPECT_LT(image.pixelColor(264, 0).alpha(), 40);
}

TEST(ShadowPixmap, NarrowWidgetGetsNoNegativeEdges) {
    QWidget widget;
    // Two 48 px corners need 96 px, more than the 60 available, so the edge between them would
    // come out at -36.
    widget.setFixedSize(60, 60);
    const QPixmap shadow = buildShadowPixmap(&widget);
    EXPECT_EQ(shadow.size(), QSize(60, 60));
}

TEST(CommonContentBox, PaddingFollowsTheContent) {
    CommonContentBox box(QSize(300, 200));
    // The box adds 40 px on each side, so 300 x 200 becomes 380 x 280.
    EXPECT_EQ(box.size(), QSize(380, 280));
    auto *form = new QLabel("form");
    form->setFixedSize(300, 200);
    box.setContent(form, 56);
    // The form was created without a parent; setContent makes the box its parent, so the box
    // deletes it.
    EXPECT_EQ(form->parentWidget(), &box);
    box.show();
    QApplication::processEvents();
    EXPECT_EQ(form->geometry(), QRect(40, 40, 300, 200));

    form->setFixedSize(300, 220);
    // Lets pending layout and resize events run before the new size is read.
    QApplication::processEvents();
    EXPECT_EQ(box.size(), QSize(380, 300));
    EXPECT_EQ(form->geometry(), QRect(40, 40, 300, 220));

    const QImage shot = box.grab().toImage();
    // Body white, footer band light grey, both inside the form's area.
    EXPECT_EQ(shot.pixelColor(60, 60), QColor(Qt::white));
    // The footer band starts at y = 40 + 220 - 56 = 204; this point is 10 px into it and 5 px from
    // the form's left edge.
    EXPECT_EQ(shot.pixelColor(45, 40 + 220 - 56 + 10), QColor(248, 251, 253));
}

TEST(CommonContentBox, FooterBandOnlyWhenTheBodyIsTallEnough) {
    CommonContentBox box(QSize(100, 60));
    auto *form = new QWidget;
    form->setFixedSize(100, 60);
    box.setContent(form, 54); // body 6 px: no bands
    box.show();
    QApplication::processEvents();
    const QImage shot = box.grab().toImage();
    EXPECT_EQ(shot.pixelColor(60, 50), QColor(248, 251, 253));
}

TEST(CommonContentBoxScreenshot, HostsCommandMessageBox) {
    // The heap object passes to the box in setContent. Its message is set first, so that the size
    // read for the box is the one with the text in place.
    auto *body = new CommandMessageBox;
    body->setMessage("Restart the remote device?", "The device restarts now; the session resumes when it is back.",
                     "Restart");
    CommonContentBox box(body->size());
    box.setContent(body, 0);
    box.show();
    QApplication::processEvents();
    EXPECT_EQ(box.size(), body->size() + QSize(80, 80));
    // Writes the picture only when the variable names a directory; a failed save then fails the
    // test.
    if (const char *dir = std::getenv("QUILLON_SCREENSHOT_DIR")) {
        ASSERT_TRUE(box.grab().save(QDir(dir).filePath("common_content_box.png")));
    }
}

} // namespace
