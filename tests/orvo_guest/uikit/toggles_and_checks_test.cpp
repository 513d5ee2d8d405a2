/*
 * Drives the toggle switch, the image buttons and the icon button with synthetic mouse events and
 * checks their state, geometry and signals. Events go straight to the widget through sendToToggle,
 * so its handlers have finished when the call returns. Releases on the switch and the icon button
 * also depend on the real cursor position, which has to be set before the release is sent.
 * Animation and freeze timers are stepped by invoking their slot or signal by name, which keeps
 * the tests independent of real time.
 */
#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/icon_button.h"
#include "orvo_guest/uikit/newui/toggle_switch.h"
#include "orvo_guest/uikit/svg_check_buttons.h"
#include "support/log_capture.h"

namespace {

using namespace UiKit;

const QString kImages = ":/OrvoGuest/resource/images/";

// Enter and Leave are sent as plain events without a position. Mouse events always carry the
// widget's centre, and the set of held buttons is empty on a release, because the button is
// already up by then.
void sendToToggle(QWidget *w, QEvent::Type type, Qt::MouseButton button = Qt::LeftButton) {
    if (type == QEvent::Enter || type == QEvent::Leave) {
        QEvent e(type);
        QApplication::sendEvent(w, &e);
        return;
    }
    const QPoint local(w->width() / 2, w->height() / 2);
    QMouseEvent e(type, local, w->mapToGlobal(local), button,
                  type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::MouseButtons(Qt::NoButton),
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// A click as the switch sees it: press, then release with the cursor inside or outside.
void clickSwitch(ToggleSwitch *sw, bool inside = true) {
    sendToToggle(sw, QEvent::MouseButtonPress);
    // The switch judges a release by the global cursor, not by the event, whose position is the
    // centre in both cases. The cursor must therefore be moved before the release goes out.
    QCursor::setPos(inside ? sw->mapToGlobal(QPoint(5, 5)) : sw->mapToGlobal(QPoint(200, 200)));
    sendToToggle(sw, QEvent::MouseButtonRelease);
}

// Steps the animation by hand and records the knob position after each tick, including the tick
// that stops the timer. The limit of maxTicks ends the loop should the timer never stop. The slot
// is called by name, so renaming onTimeout breaks this at run time, not at compile time.
QList<int> runAnimation(ToggleSwitch *sw, int maxTicks = 20) {
    QList<int> xs;
    for (int i = 0; i < maxTicks && sw->animationTimer()->isActive(); ++i) {
        QMetaObject::invokeMethod(sw, "onTimeout");
        xs << sw->knobX();
    }
    return xs;
}

// Gives the switch a visible parent, without which no release counts as inside. The member
// initialiser creates the switch before the constructor body moves it, and the parent deletes it.
struct SwitchHost : QWidget {
    ToggleSwitch *sw = new ToggleSwitch(this);
    SwitchHost() {
        resize(200, 100);
        sw->move(20, 20);
        show();
    }
};

TEST(ToggleSwitch, FreshSwitchIsOnWithItsKnobAtTheRight) {
    ToggleSwitch sw;
    EXPECT_TRUE(sw.isOn());
    EXPECT_EQ(sw.size(), QSize(42, 22));
    EXPECT_EQ(sw.knobSize(), QSize(12, 12));
    // The knob rests 4 pixels from the right edge: 42 - 12 - 4 = 26.
    EXPECT_EQ(sw.knobX(), 26);
    EXPECT_EQ(sw.animationTimer()->interval(), ToggleSwitch::kTickMs);
}

TEST(ToggleSwitch, AnimationTicksBothWaysAndReportsOnlyAtTheEnd) {
    SwitchHost host;
    ToggleSwitch *sw = host.sw;
    QSignalSpy changed(sw, &ToggleSwitch::valueChanged);
    // Setting the state from code moves the switch without a signal, so the spy counts user
    // changes only.
    sw->setOn(false);
    EXPECT_EQ(changed.count(), 0);
    clickSwitch(sw);
    EXPECT_TRUE(sw->animationTimer()->isActive());
    EXPECT_EQ(sw->knobX(), 4);
    // The knob moves 4 pixels a tick from 4 to 24. The pressed knob is 17 wide, so 24 leaves 1
    // pixel at the right (24 + 17 + 1 = 42). The sixth tick moves nothing but stops the timer,
    // hence the second 24.
    EXPECT_EQ(runAnimation(sw), (QList<int>{8, 12, 16, 20, 24, 24}));
    EXPECT_TRUE(sw->isOn());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.at(0).at(0).toBool());

    clickSwitch(sw);
    // Pressing widens the knob to 17, and it keeps its 4 pixel margin by moving left: 42 - 17 - 4
    // = 21.
    EXPECT_EQ(sw->knobX(), 21);
    // From 21 the knob runs down in steps of 4 to 1, and the last tick stops the timer and puts it
    // back at the resting position 4.
    EXPECT_EQ(runAnimation(sw), (QList<int>{17, 13, 9, 5, 1, 4}));
    EXPECT_FALSE(sw->isOn());
    ASSERT_EQ(changed.count(), 2);
    EXPECT_FALSE(changed.at(1).at(0).toBool());
}

TEST(ToggleSwitch, ReleaseOutsideStartsNothingButResetsTheMouseState) {
    SwitchHost host;
    QSignalSpy changed(host.sw, &ToggleSwitch::valueChanged);
    clickSwitch(host.sw, false);
    EXPECT_FALSE(host.sw->animationTimer()->isActive());
    EXPECT_EQ(host.sw->mouseState(), 0);
    EXPECT_EQ(host.sw->knobSize(), QSize(17, 14)); // until the next Enter or Leave
    sendToToggle(host.sw, QEvent::Leave);
    EXPECT_EQ(host.sw->knobSize(), QSize(12, 12));

    ToggleSwitch orphan; // no parent: a release is never inside
    // The cursor lies within the switch's own rectangle, so the missing parent is the only thing
    // that can reject this release.
    QCursor::setPos(orphan.mapToGlobal(QPoint(5, 5)));
    sendToToggle(&orphan, QEvent::MouseButtonPress);
    sendToToggle(&orphan, QEvent::MouseButtonRelease);
    EXPECT_FALSE(orphan.animationTimer()->isActive());
}

TEST(ToggleSwitch, ConfirmTurnOnAndExternalToggleWithFreeze) {
    SwitchHost host;
    ToggleSwitch *sw = host.sw;
    QSignalSpy turnOn(sw, &ToggleSwitch::sigTurnOnClick);
    QSignalSpy click(sw, &ToggleSwitch::sigSwitchClick);
    // With all three options on, the current state picks the path: a click while off emits only
    // sigTurnOnClick, a click while on emits sigSwitchClick with the wanted state. In neither case
    // does the switch change by itself.
    sw->setConfirmTurnOn(true);
    sw->setExternalToggle(true);
    sw->setFreezeEnabled(true);
    sw->setFreezeDuration(50);
    sw->setOn(false);
    clickSwitch(sw);
    EXPECT_EQ(turnOn.count(), 1); // off: only the question
    EXPECT_EQ(click.count(), 0);
    EXPECT_FALSE(sw->animationTimer()->isActive());

    sw->setOn(true);
    quillon::test::LogCapture log;
    clickSwitch(sw);
    ASSERT_EQ(click.count(), 1);
    EXPECT_FALSE(click.at(0).at(0).toBool()); // asks for off
    EXPECT_TRUE(sw->isOn());                  // the owner decides
    EXPECT_TRUE(log.has("info", "switch click"));
    ASSERT_NE(sw->freezeTimer(), nullptr);
    EXPECT_EQ(sw->freezeTimer()->interval(), 50);
    EXPECT_TRUE(sw->freezeTimer()->isSingleShot());

    sw->setFreezeDuration(900); // the running timer keeps its interval
    // A click during the freeze is dropped with a log line, and it neither restarts nor lengthens
    // the freeze.
    clickSwitch(sw);
    EXPECT_EQ(click.count(), 1);
    EXPECT_TRUE(log.has("info", "in freeze time, ignore click"));
    EXPECT_EQ(sw->freezeTimer()->interval(), 50);

    // Ends the freeze without waiting 50 ms. The signal is invoked by name because QTimer::timeout
    // is private to the timer, and the direct connection type makes it run before the next line.
    QMetaObject::invokeMethod(sw->freezeTimer(), "timeout", Qt::DirectConnection);
    EXPECT_TRUE(log.has("info", "freeze time out"));
    EXPECT_FALSE(sw->isFrozen());
    clickSwitch(sw);
    EXPECT_EQ(click.count(), 2);
}

TEST(ToggleSwitch, ColoursByStateAndMouse) {
    struct Case {
        bool on;
        int mouse; // 0 normal, 1 enter, 2 press, 3 disabled
        QColor track;
        QColor border;
        QColor knob;
    };
    // While off, only the track reacts to the mouse: its alpha goes from 7 to 15 on hover and 25
    // on press, with border and knob unchanged. While on, a press changes no colour. Disabling
    // changes the track in both states, but the knob only when off.
    const Case cases[] = {
        {true, 0, QColor(58, 123, 252), Qt::transparent, Qt::white},
        {true, 2, QColor(58, 123, 252), Qt::transparent, Qt::white},
        {true, 3, QColor(0, 0, 0, 51), Qt::transparent, Qt::white},
        {false, 0, QColor(0, 0, 0, 7), QColor(0, 0, 0, 114), QColor(0, 0, 0, 153)},
        {false, 1, QColor(0, 0, 0, 15), QColor(0, 0, 0, 114), QColor(0, 0, 0, 153)},
        {false, 2, QColor(0, 0, 0, 25), QColor(0, 0, 0, 114), QColor(0, 0, 0, 153)},
        {false, 3, Qt::transparent, QColor(0, 0, 0, 51), QColor(0, 0, 0, 89)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("on %1 mouse %2").arg(c.on).arg(c.mouse).toStdString());
        // A new switch for each row keeps the mouse state of one case out of the next.
        ToggleSwitch sw;
        sw.setOn(c.on);
        if (c.mouse == 1) {
            sendToToggle(&sw, QEvent::Enter);
        } else if (c.mouse == 2) {
            sendToToggle(&sw, QEvent::MouseButtonPress);
        } else if (c.mouse == 3) {
            sw.setSwitchEnabled(false);
            sendToToggle(&sw, QEvent::Enter); // ignored while disabled
        }
        EXPECT_EQ(sw.mouseState(), c.mouse);
        EXPECT_EQ(sw.trackColor(), c.track);
        EXPECT_EQ(sw.borderColor(), c.border);
        EXPECT_EQ(sw.knobColor(), c.knob);
    }
}

TEST(TogglePushButton, FlipsOnLeftPressUnlessLockedOn) {
    TogglePushButton bare;
    QSignalSpy bareClicks(&bare, &TogglePushButton::btnClicked);
    sendToToggle(&bare, QEvent::MouseButtonPress); // no images yet: nothing to flip
    EXPECT_EQ(bareClicks.count(), 0);
    EXPECT_FALSE(bare.isOn());

    TogglePushButton button;
    button.setImage("mic", false);
    // The path is built from the given name, then on or off, then the mouse state, so a new image
    // set needs a file for each combination.
    EXPECT_EQ(button.shownImage(), kImages + "mic_off_normal.svg");
    QSignalSpy clicks(&button, &TogglePushButton::btnClicked);
    sendToToggle(&button, QEvent::Enter);
    EXPECT_EQ(button.shownImage(), kImages + "mic_off_hover.svg");
    // The flip happens on the press, without a release, and the hover image is kept for the new
    // state.
    sendToToggle(&button, QEvent::MouseButtonPress);
    EXPECT_TRUE(button.isOn());
    EXPECT_EQ(button.shownImage(), kImages + "mic_on_hover.svg");
    sendToToggle(&button, QEvent::MouseButtonPress, Qt::RightButton);
    EXPECT_TRUE(button.isOn());
    button.setLockWhenOn(true);
    // The lock blocks only the press that would turn the button off, and a blocked press emits
    // nothing, so the count below stays at one.
    sendToToggle(&button, QEvent::MouseButtonPress);
    EXPECT_TRUE(button.isOn());
    ASSERT_EQ(clicks.count(), 1);
    button.setOn(false); // the owner may still turn it off
    // setOn also falls back to the normal image, although no Leave was sent since the Enter above.
    EXPECT_EQ(button.shownImage(), kImages + "mic_off_normal.svg");
    EXPECT_EQ(clicks.count(), 1);
}

TEST(SvgCheckButtons, PressTable) {
    SvgCheckButton plain;
    SvgCheckButtonEx ex;
    SvgCheckButtonCommon common;
    common.setImageNames("share/on", "share/off");
    QSignalSpy plainSignal(&plain, &SvgCheckButton::btnClicked);
    QSignalSpy exSignal(&ex, &SvgCheckButtonEx::btnClicked);
    QSignalSpy commonSignal(&common, &SvgCheckButtonCommon::checkBoxClicked);

    EXPECT_EQ(plain.shownImage(), kImages + "notick_normal.svg");
    EXPECT_EQ(ex.shownImage(), kImages + "notick_ex_normal.svg");
    EXPECT_EQ(common.shownImage(), kImages + "share/off_normal.svg");

    for (QWidget *w : std::initializer_list<QWidget *>{&plain, &ex, &common}) {
        sendToToggle(w, QEvent::Enter);
        sendToToggle(w, QEvent::MouseButtonPress);
    }
    EXPECT_EQ(plain.shownImage(), kImages + "ticked_normal.svg");
    EXPECT_EQ(ex.shownImage(), kImages + "ticked_ex_normal.svg");
    // After the same Enter and press, this kind shows a hover image while the other two show their
    // normal one.
    EXPECT_EQ(common.shownImage(), kImages + "share/on_hover.svg");
    // The plain button changes its state and image but emits no btnClicked for it, unlike the
    // other two, which pass the new state along.
    EXPECT_EQ(plainSignal.count(), 0);
    ASSERT_EQ(exSignal.count(), 1);
    EXPECT_TRUE(exSignal.at(0).at(0).toBool());
    ASSERT_EQ(commonSignal.count(), 1);
    EXPECT_TRUE(commonSignal.at(0).at(0).toBool());

    // A right press changes nothing; setChecked reloads without a signal.
    sendToToggle(&ex, QEvent::MouseButtonPress, Qt::RightButton);
    EXPECT_TRUE(ex.isChecked());
    ex.setChecked(true);
    EXPECT_EQ(exSignal.count(), 1);

    // Disabled: the disabled image of the state, and no reaction at all.
    ex.setButtonEnabled(false);
    EXPECT_EQ(ex.shownImage(), kImages + "ticked_ex_disabled.svg");
    sendToToggle(&ex, QEvent::MouseButtonPress);
    sendToToggle(&ex, QEvent::Leave);
    EXPECT_TRUE(ex.isChecked());
    EXPECT_EQ(ex.shownImage(), kImages + "ticked_ex_disabled.svg");
    EXPECT_EQ(exSignal.count(), 1);

    SvgCheckButtonCommon unnamed;
    unnamed.refreshImage();
    // With no names set, the path consists of the folder and the state suffix alone.
    EXPECT_EQ(unnamed.shownImage(), kImages + "_normal.svg");
}

// Leaves the text empty for each test to fill in. Widths are held between 80 and 160.
IconButton::Style baseStyle() {
    IconButton::Style style;
    style.height = 32;
    style.minWidth = 80;
    style.maxWidth = 160;
    style.font = Common::getDefaultFont();
    style.font.setPixelSize(14);
    style.iconPath = ":/OrvoGuest/resource/images/ic_simple_log.svg";
    style.iconSize = QSize(16, 16);
    return style;
}

TEST(IconButton, WidthElisionAndTooltipTable) {
    struct Case {
        const char *name;
        QString text;
        bool icon;
    };
    const QString longText = "Send the whole diagnostic log to the support team now";
    const Case cases[] = {
        {"short with icon", "Log", true},       {"fits with icon", "Send log", true},
        {"long with icon", longText, true},     {"short without icon", "Log", false},
        {"long without icon", longText, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IconButton::Style style = baseStyle();
        style.text = c.text;
        if (!c.icon) {
            // An empty icon path is what makes the button start with its icon hidden.
            style.iconPath.clear();
        }
        IconButton button(style);
        const int inset = c.icon ? 32 : 24;
        const int advance = Common::getTextAdvance(style.font, c.text);
        // With an icon, a text of up to 32 pixels stays at the minimum (32 + 32 + 16 = 80), and
        // one over 112 exceeds the maximum of 160 and is elided. Without an icon these limits are
        // 40 and 120.
        const int needed = inset + advance + 16; // the icon width counts even when hidden
        EXPECT_EQ(button.showIcon(), c.icon);
        EXPECT_EQ(button.height(), 32);
        if (needed > style.maxWidth) {
            EXPECT_EQ(button.width(), 160);
            // The room left for elided text is 160 - 32 - 16 = 112 pixels with an icon and 160 -
            // 24 = 136 without.
            EXPECT_EQ(button.displayTextWidth(), 160 - inset - (c.icon ? 16 : 0));
            EXPECT_NE(button.displayText(), c.text);
            // 0x2026 is the single ellipsis character, not three dots. The full text stays
            // reachable through the tooltip.
            EXPECT_TRUE(button.displayText().endsWith(QChar(0x2026)));
            EXPECT_EQ(button.toolTip(), c.text);
        } else {
            EXPECT_EQ(button.width(), std::max(needed, 80));
            EXPECT_EQ(button.displayText(), c.text);
            EXPECT_TRUE(button.toolTip().isEmpty());
        }
        EXPECT_EQ(button.buttonWidth(), button.width());
    }
}

TEST(IconButton, TooltipStaysAndHiddenIconNeedsToBeShownAgain) {
    IconButton::Style style = baseStyle();
    style.text = "Send the whole diagnostic log to the support team now";
    IconButton button(style);
    button.setButtonText("Log");
    EXPECT_EQ(button.toolTip(), style.text); // a short text leaves the old tooltip
    EXPECT_EQ(button.width(), 80);

    IconButton::Style noIcon = baseStyle();
    noIcon.iconPath.clear();
    noIcon.text = "Log";
    IconButton plain(noIcon);
    EXPECT_FALSE(plain.showIcon());
    noIcon.iconPath = ":/OrvoGuest/resource/images/ic_simple_log.svg";
    // A new style with an icon path does not bring a hidden icon back; only setShowIcon does.
    plain.setStyle(noIcon);
    EXPECT_FALSE(plain.showIcon());
    plain.setShowIcon(true);
    EXPECT_TRUE(plain.showIcon());
}

// The visual states are 0 for normal, 1 for hover and 2 for pressed. A release goes back to 1 or 0
// depending on where the cursor is, even when no Leave has been sent.
TEST(IconButton, VisualStateFollowsTheMouse) {
    QWidget parent;
    parent.resize(300, 100);
    IconButton::Style style = baseStyle();
    style.text = "Log";
    auto *button = new IconButton(style, &parent);
    button->move(10, 10);
    parent.show();
    sendToToggle(button, QEvent::Enter);
    EXPECT_EQ(button->visualState(), 1);
    sendToToggle(button, QEvent::MouseButtonPress);
    EXPECT_EQ(button->visualState(), 2);
    QCursor::setPos(button->mapToGlobal(QPoint(5, 5)));
    sendToToggle(button, QEvent::MouseButtonRelease);
    EXPECT_EQ(button->visualState(), 1);
    sendToToggle(button, QEvent::MouseButtonPress);
    // The button starts at (10, 10) and is at most 160 by 32, so it ends before (170, 42) and this
    // point is well outside it.
    QCursor::setPos(parent.mapToGlobal(QPoint(290, 90)));
    sendToToggle(button, QEvent::MouseButtonRelease);
    EXPECT_EQ(button->visualState(), 0);
}

} // namespace
