/*
 * Sends synthetic Qt events to the text button, the SVG button and the SVG label, then checks the
 * state number, image path, text colour, signals, tooltip and painted pixels that result. A helper
 * delivers each event straight to the widget, so a window is shown only where exposure, real
 * paints or the tooltip's place matter. Expected values often depend on the events before them, so
 * the order of sends within a test must stay as it is.
 */
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/newui/text_push_button.h"
#include "orvo_guest/uikit/newui/tool_tip.h"

namespace {

using namespace UiKit;

// Returns what sendEvent reports, so a test can check whether the widget consumed the event and
// not just what it did with it. Enter and Leave go out as plain events, and pos and button play no
// part in them.
bool sendToButton(QWidget *w, QEvent::Type type, const QPoint &pos = QPoint(5, 5),
                  Qt::MouseButton button = Qt::LeftButton) {
    if (type == QEvent::Enter || type == QEvent::Leave) {
        QEvent e(type);
        return QApplication::sendEvent(w, &e);
    }
    // The local position is mapped to a global one as well, so that handlers reading either of
    // them see the same point.
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, button, Qt::NoModifier);
    return QApplication::sendEvent(w, &e);
}

TEST(UiKitResources, BundleIsRegisteredWithoutCode) {
    // No registration call is made here, so the paths resolve only if the resource bundle
    // registered itself at program start.
    for (const char *name : {"uikit/ok_btn_normal.svg", "uikit/cancel_btn_disabled.svg", "hometitle/close_hover.svg",
                             "message_box_bk.png", "message_box_bk@2x.png", "checkbox_selected.svg"}) {
        EXPECT_TRUE(QFile::exists(QString(":/OrvoGuest/resource/images/") + name)) << name;
    }
}

TEST(TextPushButton, StateImagesAndColours) {
    TextPushButton fresh;
    // A new button has type 0 (white text) but no images yet.
    EXPECT_EQ(fresh.textColor(), QColor(255, 255, 255, 255));
    EXPECT_EQ(fresh.currentImagePath(), "");

    struct Row {
        int type;
        QEvent::Type event;
        int state;
        const char *image;
        QColor colour;
    };
    // Each row gets a new button, so no state leaks from one row to the next. Row four, for
    // example, sets type 1 and sends Enter, which must give state 1, the cancel hover image and
    // black text with alpha 230.
    for (const Row &row : std::vector<Row>{
             {0, QEvent::Enter, 1, "uikit/ok_btn_hover.svg", QColor(255, 255, 255, 255)},
             {0, QEvent::MouseButtonPress, 2, "uikit/ok_btn_clicked.svg", QColor(255, 255, 255, 230)},
             {0, QEvent::MouseButtonRelease, 0, "uikit/ok_btn_normal.svg", QColor(255, 255, 255, 255)},
             {1, QEvent::Enter, 1, "uikit/cancel_btn_hover.svg", QColor(0, 0, 0, 230)},
             {1, QEvent::MouseButtonPress, 2, "uikit/cancel_btn_clicked.svg", QColor(0, 0, 0, 179)},
             {1, QEvent::Leave, 0, "uikit/cancel_btn_normal.svg", QColor(0, 0, 0, 230)},
         }) {
        TextPushButton button;
        button.resize(148, 32);
        button.setButtonType(row.type);
        // A release returns the button to state 0 only meaningfully from the pressed state, so the
        // press comes first.
        if (row.event == QEvent::MouseButtonRelease) {
            sendToButton(&button, QEvent::MouseButtonPress);
        }
        sendToButton(&button, row.event);
        EXPECT_EQ(button.visualState(), row.state);
        EXPECT_EQ(button.currentImagePath(), QString(":/OrvoGuest/resource/images/") + row.image);
        EXPECT_EQ(button.textColor(), row.colour);
    }

    TextPushButton custom;
    // A type other than 0 and 1 starts with black text, and its colours come from setTextStyle.
    // Only hoverColor is changed here, and the Enter below must pick it up.
    custom.setButtonType(7);
    EXPECT_EQ(custom.textColor(), QColor(Qt::black));
    TextPushButton::TextStyle style;
    style.hoverColor = QColor(1, 2, 3);
    custom.setTextStyle(style);
    sendToButton(&custom, QEvent::Enter);
    EXPECT_EQ(custom.textColor(), QColor(1, 2, 3));
    EXPECT_EQ(custom.cursor().shape(), Qt::ArrowCursor);
}

TEST(TextPushButton, DisabledSwallowsPressReleaseAndDoubleClick) {
    TextPushButton button;
    button.resize(148, 32);
    button.setButtonType(1);
    QSignalSpy clicked(&button, &QPushButton::clicked);
    button.setButtonEnabled(false);
    EXPECT_FALSE(button.isButtonEnabled());
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick}) {
        // QWidget itself returns false for mouse events while disabled, which would pass them on
        // to the parent. True shows that the button keeps them for itself.
        EXPECT_TRUE(sendToButton(&button, type));
    }
    // Enter must not bring the hover look to a disabled button: the state stays 3, not 1.
    sendToButton(&button, QEvent::Enter);
    EXPECT_EQ(button.visualState(), 3);
    EXPECT_EQ(button.textColor(), QColor(0, 0, 0, 115));
    EXPECT_EQ(clicked.count(), 0);
    // Exactly one click after enabling shows that the swallowed presses and releases left nothing
    // behind.
    button.setButtonEnabled(true);
    sendToButton(&button, QEvent::MouseButtonPress);
    sendToButton(&button, QEvent::MouseButtonRelease);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.visualState(), 0);
}

// Each code the service repeats enables the copy button again: a repeated
// state keeps the hover look and paints nothing (a paint renders the image).
TEST(TextPushButton, RepeatedStateKeepsTheLookAndPaintsNothing) {
    // Counts paint events as an event filter. It returns false so that the button still receives
    // each event, and it is declared before the button so that it is destroyed after it.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override {
            paints += event->type() == QEvent::Paint ? 1 : 0;
            return false;
        }
    } counter;
    TextPushButton button;
    button.resize(148, 32);
    button.setButtonType(1);
    button.installEventFilter(&counter);
    button.show();
    // Without this wait the first paint of the window could arrive later and be counted as a
    // repaint.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    sendToButton(&button, QEvent::Enter);
    QApplication::processEvents();
    EXPECT_EQ(button.visualState(), 1);
    // The hover change may paint, so its events are processed first and the count starts from zero
    // after that.
    counter.paints = 0;
    for (int i = 0; i < 3; ++i) {
        button.setButtonEnabled(true);
        // An update request only posts a paint, and several can merge into one. Processing events
        // in each round makes a needless repaint show up in the count.
        QApplication::processEvents();
    }
    EXPECT_EQ(button.visualState(), 1);
    EXPECT_EQ(counter.paints, 0);
    // A change still applies, and its repeat again does nothing.
    button.setButtonEnabled(false);
    QApplication::processEvents();
    EXPECT_EQ(button.visualState(), 3);
    EXPECT_FALSE(button.isEnabled());
    counter.paints = 0;
    button.setButtonEnabled(false);
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
}

TEST(TextPushButton, PaintsTheStateImageAndText) {
    TextPushButton button;
    button.resize(148, 32);
    button.setButtonType(0);
    button.setButtonText("OK");
    // grab renders the widget into a pixmap, so the button need not be shown.
    const QImage image = button.grab().toImage();
    // The blue confirm fill behind the text.
    const QColor middle = image.pixelColor(10, 16);
    // The point (10, 16) is at half height near the left edge, clear of the centred text, so it
    // reads the plain fill.
    EXPECT_EQ(middle.blue(), 252);
    EXPECT_EQ(middle.red(), 58);
    // The white text is drawn over the fill in the middle.
    bool white = false;
    // The scanned block, x 60 to 89 and y 8 to 23, surrounds the centre (74, 16). One fully white
    // pixel is enough; antialiased glyph edges would not match exactly.
    for (int x = 60; x < 90 && !white; ++x) {
        for (int y = 8; y < 24 && !white; ++y) {
            white = image.pixelColor(x, y) == QColor(Qt::white);
        }
    }
    EXPECT_TRUE(white);
}

// Gives each test a new 48 x 48 button with the close images. The image helper builds the expected
// path from the base name and the state, so "hover" becomes close_hover.svg.
class SvgPushButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        button.setFixedSize(48, 48);
        button.setImage("hometitle/close", true);
        // Moves the button down from the top of the screen, which leaves room for the tooltip
        // above it.
        button.move(200, 300);
    }
    QString image(const char *state) const {
        return ":/OrvoGuest/resource/images/hometitle/close_" + QString(state) + ".svg";
    }
    SvgPushButton button;
};

TEST_F(SvgPushButtonTest, LeftReleaseInsideClicks) {
    QSignalSpy clicked(&button, &SvgPushButton::btnClicked);
    EXPECT_EQ(button.shownImage(), image("normal"));
    EXPECT_TRUE(sendToButton(&button, QEvent::MouseButtonPress, QPoint(24, 24)));
    EXPECT_EQ(button.shownImage(), image("clicked"));
    EXPECT_TRUE(sendToButton(&button, QEvent::MouseButtonRelease, QPoint(24, 24)));
    EXPECT_EQ(clicked.count(), 1);
    // The pointer is still over the button after a release inside, so the hover image is expected,
    // not the normal one.
    EXPECT_EQ(button.shownImage(), image("hover"));

    // Released outside: no click, the pressed image stays.
    sendToButton(&button, QEvent::MouseButtonPress, QPoint(24, 24));
    // x = 60 lies outside the 48 px wide button.
    sendToButton(&button, QEvent::MouseButtonRelease, QPoint(60, 24));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.shownImage(), image("clicked"));
    // A right button is no click either.
    sendToButton(&button, QEvent::MouseButtonPress, QPoint(24, 24), Qt::RightButton);
    sendToButton(&button, QEvent::MouseButtonRelease, QPoint(24, 24), Qt::RightButton);
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(SvgPushButtonTest, ClickOnPressAndDisabled) {
    QSignalSpy clicked(&button, &SvgPushButton::btnClicked);
    button.setClickOnPress(true);
    sendToButton(&button, QEvent::MouseButtonPress, QPoint(24, 24));
    sendToButton(&button, QEvent::MouseButtonRelease, QPoint(24, 24));
    // Press and release together give one click: the release must not add a second one to the
    // click reported on the press.
    EXPECT_EQ(clicked.count(), 1);
    button.setButtonEnabled(false);
    EXPECT_EQ(button.shownImage(), image("disabled"));
    sendToButton(&button, QEvent::MouseButtonPress, QPoint(24, 24));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.shownImage(), image("disabled"));
}

TEST_F(SvgPushButtonTest, HoverShowsTheTooltipAboveOrBelow) {
    QSignalSpy hover(&button, &SvgPushButton::sendHover);
    button.setToolTipText("Close");
    button.setCheckHoverRect(false);
    button.show();
    EXPECT_FALSE(sendToButton(&button, QEvent::Enter));
    ToolTip *tip = ToolTip::existing();
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->contentLabel()->text(), "Close");
    // Read back from the widget, because a window frame can shift the content away from the
    // position given to move.
    const QPoint anchor = button.mapToGlobal(QPoint(0, 0));
    // The tip sits 2 px above the button and is centred on it. With a tip 68 px wide and 30 px
    // high, it starts 10 px to the left of the button and 32 px above its top.
    EXPECT_EQ(tip->y(), anchor.y() - tip->height() - 2);
    EXPECT_EQ(tip->x(), anchor.x() + (48 - tip->width()) / 2);
    EXPECT_TRUE(sendToButton(&button, QEvent::Leave));
    EXPECT_FALSE(tip->isVisible());
    ASSERT_EQ(hover.count(), 2);
    EXPECT_TRUE(hover.at(0).at(0).toBool());

    // At the top of the screen the tip goes below the anchor.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ToolTip::showText(area.topLeft() + QPoint(100, 0), 48, "Minimise");
    // The tip would need a y above the available area, so it flips to 48 px of anchor plus the 2
    // px gap below. The same tip object is reused after the hide, which is why the old pointer can
    // be read here.
    EXPECT_EQ(tip->y(), area.top() + 48 + 2);
    // Something else closing the window leaves no dangling pointer.
    tip->close();
    // Deferred deletes are not run by a plain processEvents call here, so they are delivered by
    // hand before the pointer is checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ToolTip::existing(), nullptr);
    ToolTip::hideText();
    EXPECT_EQ(ToolTip::existing(), nullptr);
}

TEST(Svglabel, ImagesIndexesAndHover) {
    Svglabel label;
    label.setImages({"hometitle/min_normal", "hometitle/close_normal"}, true);
    QSignalSpy hover(&label, &Svglabel::sendHover);
    label.setCurrentIndex(1);
    EXPECT_EQ(label.currentIndex(), 1);
    // With two images, -1 and 2 fall just outside the list, and 1 is already current. All three
    // must leave the index at 1.
    for (int bad : {-1, 2, 1}) {
        label.setCurrentIndex(bad);
        EXPECT_EQ(label.currentIndex(), 1);
    }
    label.changeImage("hometitle/min_hover", QMargins());
    EXPECT_EQ(label.images().size(), 1);
    // The index now lies past the image list: hover and the index-based
    // operations keep what is shown instead of reading past the list.
    const QString shown = label.shownImage();
    sendToButton(&label, QEvent::Leave);
    label.showImageAt(5);
    EXPECT_EQ(label.shownImage(), shown);
    EXPECT_EQ(hover.count(), 1);

    // A label that never received images must accept both calls without showing anything.
    Svglabel bare;
    bare.showImageAt(0);
    bare.toggleImage();
    EXPECT_EQ(bare.shownImage(), "");
}

} // namespace
