/*
 * Checks a number field, a time setting made of an hour and a minute field, a device status badge
 * and a radio widget. The widgets are never shown: focus and wheel events are built by hand and
 * sent directly, so no active window is needed. Changes in either number field travel up to the
 * time setting, which reports the whole time in minutes, while focus in either field lights up the
 * shared frame.
 */
#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/device_status_widget.h"
#include "orvo_guest/uikit/number_time_input.h"
#include "orvo_guest/uikit/vrel_radio_widget.h"

namespace {

using namespace UiKit;

// Sending the event does not move the application's focus, so no FocusOut follows by itself; a
// test has to send it with focusOut.
void focusIn(QWidget *w) {
    QFocusEvent e(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(w, &e);
}

void focusOut(QWidget *w) {
    QFocusEvent e(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(w, &e);
}

// The pixel delta is left null, so only the angle delta (dx, dy) tells the direction; 120 is one
// notch of a usual wheel.
void wheelInput(QWidget *w, int dy, int dx = 0) {
    const QPointF at(10, 10);
    QWheelEvent e(at, w->mapToGlobal(at.toPoint()), QPoint(), QPoint(dx, dy), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

TEST(NumberInput, DigitKeysShiftInAndRestartAboveTheRange) {
    // Each key is tried as the new last digit; if the result exceeds the maximum, the field
    // restarts with that key alone. With a maximum of 24, the keys 2, 3, 5, 1 give 02 and 23, then
    // 05 because 5 no longer fits, then 01 because 51 is too large.
    struct Case {
        int max;
        QString keys;
        QStringList shown;
    };
    const Case cases[] = {
        {24, "2351", {"02", "23", "05", "01"}},
        {59, "07", {"00", "07"}},
        {59, "596", {"05", "59", "06"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys.toStdString());
        VrelNumberInputWidget field;
        field.setMaxValue(c.max);
        focusIn(&field); // the first digit replaces the value
        QStringList shown;
        for (QChar key : c.keys) {
            QTest::keyClick(&field, key.toLatin1());
            shown << field.digitLabel()->text();
        }
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(NumberInput, UpDownAndWheelWrapAround) {
    VrelNumberInputWidget hour;
    EXPECT_EQ(hour.size(), QSize(92, 92));
    EXPECT_EQ(hour.digitLabel()->text(), "00");
    QSignalSpy changed(&hour, &VrelNumberInputWidget::valueChanged);
    QTest::keyClick(&hour, Qt::Key_Down);
    // A new field has a maximum of 24, so stepping down from 0 wraps to 24, not 23.
    EXPECT_EQ(hour.value(), 24);
    QTest::keyClick(&hour, Qt::Key_Up);
    EXPECT_EQ(hour.value(), 0);
    VrelNumberInputWidget minute;
    minute.setMaxValue(59);
    minute.setValue(59);
    wheelInput(&minute, 120);
    EXPECT_EQ(minute.value(), 0);
    wheelInput(&minute, 0, 120); // horizontal: counts as down
    EXPECT_EQ(minute.value(), 59);
    hour.setValue(0); // unchanged, still reported
    // The three reports are Down, Up and the setValue that changed nothing. The minute field's
    // changes are not counted, as the spy watches the hour field only.
    EXPECT_EQ(changed.count(), 3);
}

TEST(NumberInput, FocusStylesAndReports) {
    VrelNumberInputWidget field;
    QSignalSpy focus(&field, &VrelNumberInputWidget::focusChanged);
    EXPECT_TRUE(field.digitLabel()->styleSheet().contains("color:rgba(0, 0, 0, 0.6);border-radius"));
    focusIn(&field);
    EXPECT_TRUE(field.digitLabel()->styleSheet().contains("color:rgba(0, 0, 0, 0.9)"));
    focusOut(&field);
    EXPECT_TRUE(field.digitLabel()->styleSheet().contains("background-color:rgba(255, 255, 255, 1)"));
    // Each focus event is reported once, true for gaining the focus and false for losing it.
    ASSERT_EQ(focus.count(), 2);
    EXPECT_TRUE(focus.at(0).at(0).toBool());
    EXPECT_FALSE(focus.at(1).at(0).toBool());
}

TEST(TimeSetting, SetTimeValueReportsOnceWithTheFinalValue) {
    VrelTimeSettingWidget time;
    QList<int32_t> changed; // int32_t is not a registered meta-type, so no QSignalSpy
    QObject::connect(&time, &VrelTimeSettingWidget::timeValueChanged, [&changed](int32_t v) { changed << v; });
    time.setTimeValue(90);
    EXPECT_EQ(time.hourInput()->digitLabel()->text(), "01");
    EXPECT_EQ(time.minuteInput()->digitLabel()->text(), "30");
    // 90 minutes split into 1 hour and 30 minutes, so both fields change. The list must hold 90
    // alone, without a half-updated time from between the two changes.
    EXPECT_EQ(changed, QList<int32_t>{90});
    time.setTimeValue(1500); // 25 hours wraps to 0
    EXPECT_EQ(time.timeValue(), 0);
    EXPECT_EQ(changed.last(), 0);
    // A field's own change reports the whole time.
    time.minuteInput()->setValue(5);
    // The hour field is at 0 after the wrap, so the whole time equals the 5 minutes.
    EXPECT_EQ(changed.last(), 5);
    EXPECT_EQ(time.hourCaption()->text(), "NEW_UI_CLOUD_DEVICE_SCHEDULE_SHUTDOWN_HOUR_TEXT");
}

TEST(TimeSetting, FrameHighlightFollowsTheFieldsFocus) {
    VrelTimeSettingWidget time;
    auto blue = [&time] { return time.frame()->styleSheet().contains("rgba(11, 102, 221, 1)"); };
    EXPECT_FALSE(blue());
    focusIn(time.hourInput());
    EXPECT_TRUE(blue());
    focusOut(time.hourInput());
    // The events come in the order of a real focus change, out of one field and then into the
    // other. The frame is checked after both, not in between.
    focusIn(time.minuteInput());
    EXPECT_TRUE(blue());
    focusOut(time.minuteInput());
    EXPECT_FALSE(blue());
}

TEST(DeviceStatus, DotTextAndBackgroundByStatus) {
    // Statuses 0, 4 and 5 share the connected look, and only the offline status 3 has the gray
    // background.
    struct Case {
        int status;
        const char *icon;
        const char *text;
        const char *background;
    };
    const Case cases[] = {
        {1, "ic_status_online.svg", "device_status_online", "#040b18"},
        {2, "ic_status_occupied.svg", "device_status_occupied", "#040b18"},
        {3, "ic_status_offline.svg", "device_status_offline", "#606266"},
        {0, "ic_status_connected.svg", "device_status_connected", "#040b18"},
        {4, "ic_status_connected.svg", "device_status_connected", "#040b18"},
        {5, "ic_status_connected.svg", "device_status_connected", "#040b18"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        DeviceStatusWidget badge;
        badge.setStatus(c.status);
        EXPECT_EQ(badge.dotImage(), QString(":/OrvoGuest/resource/images/") + c.icon);
        EXPECT_EQ(badge.textLabel()->text(), c.text);
        EXPECT_EQ(badge.backgroundColor().name(), c.background);
        EXPECT_EQ(badge.height(), 28);
    }
    DeviceStatusWidget badge;
    EXPECT_EQ(badge.textLabel()->text(), "device_status_online");
    // The width for the initial online text is kept as the reference for the longer text at the
    // end.
    const int onlineWidth = badge.width();
    badge.setStatus(3);
    badge.setStatus(7); // out of range: dot and text stay, the background does not
    EXPECT_EQ(badge.textLabel()->text(), "device_status_offline");
    EXPECT_EQ(badge.backgroundColor().name(), "#040b18");
    // A negative status counts as out of range too, so the offline dot from status 3 is still in
    // place.
    badge.setStatus(-1);
    EXPECT_EQ(badge.dotImage(), ":/OrvoGuest/resource/images/ic_status_offline.svg");
    badge.setStatus(2); // a longer text makes it wider
    EXPECT_GT(badge.width(), onlineWidth);
}

TEST(VrelRadioWidget, CheckedPropertyNotifiesOnlyChanges) {
    VrelRadioWidget radio("Every day");
    QSignalSpy toggled(&radio, &VrelRadioWidget::toggled);
    QSignalSpy clicked(&radio, &VrelRadioWidget::clicked);
    // setProperty returns true because the property exists and can be written, even when the value
    // stays the same; the missing toggled signal shows that nothing changed.
    EXPECT_TRUE(radio.setProperty("checked", false));
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_TRUE(radio.setProperty("checked", true));
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled.at(0).at(0).toBool());
    // The widget is not shown, so it gets its size by hand; mouseClick without a position aims at
    // the centre.
    radio.resize(radio.sizeHint());
    QTest::mouseClick(&radio, Qt::LeftButton);
    // Each click is reported, but clicking a checked radio does not uncheck it, so toggled stays
    // at one.
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(toggled.count(), 1); // already checked
    EXPECT_TRUE(radio.property("checked").toBool());
}

} // namespace
