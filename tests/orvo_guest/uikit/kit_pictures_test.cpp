// Pictures of the kit's toasts, frames, bubble, menu, scroll bars and image
// views. Each test checks that the widget paints something at its size; with
// QUILLON_SCREENSHOT_DIR set (under xvfb-run with the xcb platform) the
// pictures are saved there, on a grey backdrop, for a look.
#include <cstdlib>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <gtest/gtest.h>

#include "kit_picture.h"
#include "orvo_guest/uikit/appcardimageview.h"
#include "orvo_guest/uikit/horizontalscrollbar.h"
#include "orvo_guest/uikit/imageview.h"
#include "orvo_guest/uikit/menuex.h"
#include "orvo_guest/uikit/tinybackgroundframe.h"
#include "orvo_guest/uikit/toastwidget.h"
#include "orvo_guest/uikit/toastwidget2.h"
#include "orvo_guest/uikit/trianglemessagewidget.h"
#include "orvo_guest/uikit/verticalscrollbar.h"

namespace {

using quillon::test::kitPicture;

// The second argument of kitPicture() becomes the file name, so it must be unique across the
// picture tests or a later picture overwrites an earlier one.
TEST(KitPictures, Toasts) {
    UiKit::ToastWidget plain(0, "Link copied", QString(), QPoint(0, 0), false, {}, nullptr, true);
    EXPECT_TRUE(kitPicture(&plain, "toast_plain"));
    UiKit::ToastWidget full(2, "Connection lost", "Retry", QPoint(0, 0), true, {}, nullptr, true);
    EXPECT_TRUE(kitPicture(&full, "toast_warning_button_close"));
    // The Chinese text shows a non-Latin script in the picture. QString reads the literal as
    // UTF-8, so the source must stay in that encoding.
    UiKit::ToastWidget2 second(1, "文件已发送", "Open", QPoint(0, 0), false, true, nullptr);
    EXPECT_TRUE(kitPicture(&second, "toast2_info_button"));
}

TEST(KitPictures, TinyFrameAndBubble) {
    UiKit::TinyBackgroundFrame frame;
    frame.setContentSize(200, 40);
    // Owned by the frame, which deletes it. Adding it before the frame is shown matters: it then
    // becomes visible together with its parent and needs no show() of its own.
    auto *text = new QLabel("Tiny card content", &frame);
    text->setGeometry(16, 16, 200, 40);
    text->setAlignment(Qt::AlignCenter);
    EXPECT_TRUE(kitPicture(&frame, "tiny_background_frame"));

    UiKit::TriangleMessageWidget bubble;
    bubble.setContentWidth(200);
    EXPECT_TRUE(kitPicture(&bubble, "triangle_message_widget"));
}

TEST(KitPictures, MenuWithChild) {
    QList<QAction *> actions;
    // Records each action in the list because the actions have no parent that would delete them.
    const auto make = [&actions](const QString &text, bool checkable, bool checked) {
        auto *a = new QAction(text);
        // Only a checkable action can be checked, so this flag is set first.
        a->setCheckable(checkable);
        a->setChecked(checked);
        actions << a;
        return a;
    };
    auto *menu = new UiKit::MenuEx(nullptr, true);
    menu->setRadioIcons("checkbox_selected", "checkbox_no_selected");
    menu->setRightArrowIcon("devicelist/circular_arrow");
    // Two rows: "Quality" with a submenu of two checkable entries, of which "Sharp" is checked,
    // and "Full screen" with an empty submenu list.
    menu->addMenu({{make("Quality", false, false), {make("Smooth", true, false), make("Sharp", true, true)}},
                   {make("Full screen", false, false), {}}});
    menu->showPos(QPoint(40, 40), 0, nullptr);
    EXPECT_TRUE(kitPicture(menu, "menu_ex"));
    // Simulates the pointer entering the row. The global point follows from the menu position: 40
    // + 5 = 45.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(45, 45));
    // sendEvent() delivers at once, so the child menu can be looked up on the next line.
    QApplication::sendEvent(menu->rows()[0], &enter);
    UiKit::MenuEx *child = menu->childMenuOf(menu->rows()[0]);
    // Ends the test on null, since kitPicture() would dereference the pointer.
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(kitPicture(child, "menu_ex_child"));
    // The menu goes before the actions, so it never holds pointers to deleted ones.
    delete menu;
    qDeleteAll(actions);
}

TEST(KitPictures, ScrollBars) {
    QWidget dark;
    dark.setFixedSize(140, 24);
    dark.setStyleSheet("background:#2B2F36;");
    // Owned by the dark host and grabbed as part of it, since grab() also renders child widgets.
    auto *bar = new UiKit::HorizontalScrollBar(0.4, &dark);
    bar->move(10, 10);
    bar->setScrollRatio(0.5);
    EXPECT_TRUE(kitPicture(&dark, "horizontal_scroll_bar"));

    UiKit::VerticalScrollBar vertical(0.25, 120);
    vertical.setScrollRatio(0.3);
    EXPECT_TRUE(kitPicture(&vertical, "vertical_scroll_bar"));
}

TEST(KitPictures, ImageViews) {
    QImage image(160, 90, QImage::Format_ARGB32);
    image.fill(QColor(58, 123, 252));
    // The rectangle is centred: (160 - 40) / 2 = 60 and (90 - 50) / 2 = 20. The temporary painter
    // ends with the statement, before the image is read.
    QPainter(&image).fillRect(QRect(60, 20, 40, 50), QColor(255, 159, 10));
    UiKit::ImageView view;
    view.setFixedSize(120, 120);
    view.setDrawMode(1);
    view.setPixmap(QPixmap::fromImage(image));
    EXPECT_TRUE(kitPicture(&view, "image_view_fit"));

    UiKit::AppCardImageView card;
    card.setFixedSize(200, 112);
    card.init(QString(), QString());
    // scaled() ignores the aspect ratio by default, so 160x90 is squeezed into a square and the 40
    // pixel wide rectangle becomes 40 * 60 / 160 = 15 wide.
    const QImage icon = image.scaled(60, 60);
    EXPECT_FALSE(card.makeIconImage(icon).isNull());
    QLabel composed;
    // A plain label displays the composed image, so the picture shows that result and not the card
    // widget.
    composed.setPixmap(QPixmap::fromImage(card.makeIconImage(icon)));
    EXPECT_TRUE(kitPicture(&composed, "app_card_icon_composition"));
}

} // namespace
