/*
 * Tests the text inputs: a digits-only line edit, a general input with hover, focus and disabled
 * looks, and a row of boxes for a verification code. Tests that only need a widget's reaction send
 * hover or focus events straight to it. Tests that depend on where the focus really is show the
 * window first, wait until it is active and then use key or mouse events. The code-row tests share
 * a fixture that builds a row of the wanted length and pastes through the clipboard.
 */
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/VerifyCodeEdit.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/line_edit.h"
#include "orvo_guest/uikit/newui/lineeditwidget.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "support/log_capture.h"

namespace {

using namespace UiKit;

// The event is handled before sendEvent returns, so an object on the stack is enough and the
// result can be checked at once.
void sendPlain(QObject *target, QEvent::Type type) {
    QEvent e(type);
    QApplication::sendEvent(target, &e);
}

// Only the event is delivered; the application's focus widget does not change. That is enough for
// code that reacts to the event, and it needs no active window.
void sendFocus(QWidget *target, QEvent::Type type) {
    QFocusEvent e(type, Qt::OtherFocusReason);
    QApplication::sendEvent(target, &e);
}

// Shows a top-level widget and makes it the active window, so that focus moves
// between its children as it does for a user.
void showActive(QWidget *w) {
    w->show();
    QApplication::setActiveWindow(w);
    // A failed ASSERT returns from this helper only, so the calling test carries on and may report
    // further failures.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

TEST(LineEdit, DigitsOnlyAndClearButtonHidden) {
    LineEdit edit;
    // The letter and the dot are refused one by one, and the digits around them still get in.
    QTest::keyClicks(edit.lineEdit, "12a.3");
    EXPECT_EQ(edit.lineEdit->text(), "123");
    // Nothing connects the clear button: typing does not show it.
    EXPECT_TRUE(edit.clearButton->isHidden());
    EXPECT_EQ(edit.size(), QSize(Common::scaled(248), Common::scaled(24)));
}

TEST(LineEditWidget, VisualStateFollowsHoverFocusAndEnabled) {
    struct Step {
        const char *what;
        std::function<void(LineEditWidget &)> act;
        int state;
    };
    LineEditWidget w;
    w.init(300, 0, "name", false);
    // All steps act on the same widget, so each one starts from the state the previous one left
    // and the order matters. Focus outranks hover, and disabled outranks hover as well.
    const std::vector<Step> steps = {
        {"hover", [](LineEditWidget &x) { sendPlain(&x, QEvent::Enter); }, InputHover},
        {"leave", [](LineEditWidget &x) { sendPlain(&x, QEvent::Leave); }, InputNormal},
        {"focus in", [](LineEditWidget &x) { sendFocus(x.input(), QEvent::FocusIn); }, InputFocused},
        {"hover while focused", [](LineEditWidget &x) { sendPlain(&x, QEvent::Enter); }, InputFocused},
        {"leave while focused", [](LineEditWidget &x) { sendPlain(&x, QEvent::Leave); }, InputFocused},
        {"focus out", [](LineEditWidget &x) { sendFocus(x.input(), QEvent::FocusOut); }, InputNormal},
        {"disable", [](LineEditWidget &x) { x.setEditEnabled(false); }, InputDisabled},
        {"hover while disabled", [](LineEditWidget &x) { sendPlain(&x, QEvent::Enter); }, InputDisabled},
        {"leave while disabled", [](LineEditWidget &x) { sendPlain(&x, QEvent::Leave); }, InputDisabled},
        {"enable", [](LineEditWidget &x) { x.setEditEnabled(true); }, InputNormal},
    };
    for (const Step &step : steps) {
        step.act(w);
        EXPECT_EQ(w.visualState(), step.state) << step.what;
    }
}

TEST(LineEditWidget, FocusLossIsLogged) {
    quillon::test::LogCapture log;
    LineEditWidget w;
    w.setObjectName("nameInput");
    w.init(300, 0, "", false);
    // Nothing holds the focus when this event is sent, so the message names nullptr as the new
    // focus. The object name set above identifies the input that lost it.
    sendFocus(w.input(), QEvent::FocusOut);
    EXPECT_TRUE(log.has("info", "[TabDebug] FocusOut from:nameInput-> new focus: nullptr")) << log.text();
}

TEST(LineEditWidget, ClearButtonFollowsTextAndSwitch) {
    LineEditWidget w;
    w.init(300, -1, "", false);
    showActive(&w);
    // With -1 as the second argument of init, the input keeps QLineEdit's default limit of 32767
    // characters.
    EXPECT_EQ(w.input()->maxLength(), 32767);
    QSignalSpy changed(&w, &LineEditWidget::sigTextChanged);

    QTest::keyClicks(w.input(), "a");
    EXPECT_FALSE(w.clearBtn()->isHidden());

    // A click on the clear button empties the input and keeps the focus in it.
    QTest::mouseClick(w.clearBtn(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(w.getText(), "");
    EXPECT_TRUE(w.clearBtn()->isHidden());
    EXPECT_TRUE(w.input()->hasFocus());
    // Typing "a" and clearing it each report a change. Further reports are allowed, as long as the
    // last one carries the empty text.
    ASSERT_GE(changed.count(), 2);
    EXPECT_EQ(changed.last().at(0).toString(), "");

    // With the switch off, typing no longer brings the button up.
    w.setClearButtonEnabled(false);
    QTest::keyClicks(w.input(), "bc");
    EXPECT_TRUE(w.clearBtn()->isHidden());
    // Enabling the input shows it for any text, whatever the switch says.
    w.setEditEnabled(true);
    EXPECT_FALSE(w.clearBtn()->isHidden());
    // Disabling hides the button although the text is still there, and disables the inner input
    // too.
    w.setEditEnabled(false);
    EXPECT_TRUE(w.clearBtn()->isHidden());
    EXPECT_FALSE(w.input()->isEnabled());
}

TEST(LineEditWidget, ValidatorPatterns) {
    struct Case {
        bool upperCase;
        const char *typed;
        const char *shown;
    } cases[] = {
        {true, "ab12", "AB12"},  {true, "ab12c", "AB12"}, // a fifth character does not fit the pattern
        {true, "xy", ""},                                 // not hexadecimal
        {false, "ab12", "12"}, // lower-case letters refused without the upper-casing validator
        {false, "AB12", "AB12"},
    };
    for (const Case &c : cases) {
        LineEditWidget w;
        w.init(300, 0, "", false);
        // With the flag set, letters are turned to upper case before the pattern sees them, so
        // "ab12" becomes "AB12", while "xy" still falls outside A to F. Without it, 'a' and 'b'
        // are refused and only "12" remains.
        w.setValidatorPattern("[0-9A-F]{4}", c.upperCase);
        QTest::keyClicks(w.input(), c.typed);
        EXPECT_EQ(w.getText(), c.shown) << c.typed << " upper " << c.upperCase;
    }
}

TEST(LineEditWidget, SelectAllOnShowFocusesTheInput) {
    LineEditWidget w;
    // The last argument asks for the text to be selected when the widget is shown, so the text is
    // set before showing.
    w.init(300, 0, "", true);
    w.setText("hello");
    showActive(&w);
    // The focus may arrive only after the window is active, so it is polled for instead of checked
    // at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.input()->hasFocus(); }, 2000));
    EXPECT_EQ(w.input()->selectedText(), "hello");
}

TEST(InputBackground, CapsStayAndTheMiddleStretches) {
    const double ratio = 1.5;
    LineEditWidget w;
    w.init(400, 0, "", false);
    // At a ratio of 1.5 the 400 x 32 input becomes 600 x 48 device pixels, and the 170 x 32 source
    // image becomes 255 x 48.
    const QImage bk = w.createBackgroundPixmap(ratio).toImage();
    ASSERT_EQ(bk.size(), QSize(600, 48));
    // QImage comparison also takes the pixel format into account, so the reference is converted
    // before its caps are compared. The right caps start at 600 - 12 = 588 and 255 - 12 = 243.
    const QImage svg = Common::renderSvgToPixmap(ratio, QSize(170, 32), inputBackgroundImage(InputNormal))
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(svg.size(), QSize(255, 48));
    // 12-pixel caps are copied as they are, left and right.
    EXPECT_EQ(bk.copy(0, 0, 12, 48), svg.copy(0, 0, 12, 48));
    EXPECT_EQ(bk.copy(588, 0, 12, 48), svg.copy(243, 0, 12, 48));
    // The middle is one source column repeated.
    for (int y = 0; y < 48; ++y) {
        // Columns 12 and 587 are the first and last of the stretched part, so comparing both with
        // column 300 covers its two borders.
        EXPECT_EQ(bk.pixel(12, y), bk.pixel(300, y)) << y;
        EXPECT_EQ(bk.pixel(587, y), bk.pixel(300, y)) << y;
    }
}

// Holds one row of code boxes at a time. Calling make again destroys the previous row, so box
// pointers and signal spies from it must not be used afterwards.
class VerifyCodeFixture : public ::testing::Test {
protected:
    void make(int count) {
        edit = std::make_unique<VerifyCodeEdit>(count);
        edit->resize(400, 60);
        showActive(edit.get());
    }
    CodeLineEdit *box(int i) const { return edit->boxes()[static_cast<size_t>(i)]; }
    // Goes through the real clipboard and Ctrl+V in the first box, so the row's own key handling
    // does the pasting.
    void paste(const QString &text) {
        QGuiApplication::clipboard()->setText(text);
        box(0)->setFocus();
        QTest::keyClick(box(0), Qt::Key_V, Qt::ControlModifier);
    }
    std::unique_ptr<VerifyCodeEdit> edit;
};

TEST_F(VerifyCodeFixture, TypingMovesOnAndReportsOnceFromTheLastBox) {
    make(6);
    QSignalSpy finished(edit.get(), &VerifyCodeEdit::codeInputFinished);
    box(0)->setFocus();
    QTest::keyClicks(box(0), "a");
    EXPECT_EQ(box(0)->text(), "");
    for (int i = 0; i < 6; ++i) {
        // Each digit goes to whichever box has the focus, as it does for a user. If the focus
        // failed to advance, the digits would end up in the wrong box.
        QTest::keyClicks(QApplication::focusWidget(), QString::number(i + 1));
        if (i < 5) {
            EXPECT_EQ(QApplication::focusWidget(), box(i + 1)) << i;
        }
    }
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toString(), "123456");
    EXPECT_TRUE(edit->isCodeComplete());

    // Editing a middle box of a full row reports nothing.
    box(2)->setFocus();
    box(2)->selectAll();
    // The selected 3 is replaced by 9, giving 129456. The row is still complete, but only the last
    // box triggers the report.
    QTest::keyClicks(box(2), "9");
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(edit->getCode(), "129456");
}

TEST_F(VerifyCodeFixture, BackspaceMovesBack) {
    make(6);
    QSignalSpy deleted(edit.get(), &VerifyCodeEdit::sigDeleteCode);
    box(0)->setFocus();
    QTest::keyClicks(box(0), "1");
    QTest::keyClicks(box(1), "2");
    ASSERT_EQ(QApplication::focusWidget(), box(2));
    // Backspace in the empty third box clears the second and moves there.
    QTest::keyClick(box(2), Qt::Key_Backspace);
    EXPECT_EQ(QApplication::focusWidget(), box(1));
    EXPECT_EQ(box(1)->text(), "");
    EXPECT_EQ(deleted.count(), 1);
    // Backspace in a box holding a digit empties it and selects the previous
    // one; the release then reaches the box that holds the focus.
    QTest::keyClicks(box(1), "5");
    ASSERT_EQ(QApplication::focusWidget(), box(2));
    box(1)->setFocus();
    // Press and release are sent separately because the press moves the focus. The release must
    // not delete the digit in the box it then reaches, so box 0 keeps its "1".
    QTest::keyPress(box(1), Qt::Key_Backspace);
    QTest::keyRelease(QApplication::focusWidget(), Qt::Key_Backspace);
    EXPECT_EQ(QApplication::focusWidget(), box(0));
    EXPECT_EQ(box(0)->text(), "1");
    EXPECT_EQ(edit->getCode(), "1");
}

TEST_F(VerifyCodeFixture, PasteFillsTheRowOnlyWithAWholeCode) {
    // Spaces are dropped before the check, and what is left must be digits only and exactly as
    // many as there are boxes. "12 34 56" therefore fills six boxes, while 1234567 is refused
    // instead of being cut short.
    struct Case {
        int boxes;
        const char *clipboard;
        const char *code; // empty: refused, nothing changes
    } cases[] = {
        {6, "12 34 56", "123456"}, {6, "12345", ""},  {6, "12a456", ""},
        {6, "1234567", ""},        {4, "123456", ""}, {4, "1234", "1234"},
    };
    for (const Case &c : cases) {
        // A new row for every case keeps an accepted code from showing up in the next, refused
        // one.
        make(c.boxes);
        QSignalSpy finished(edit.get(), &VerifyCodeEdit::codeInputFinished);
        paste(c.clipboard);
        EXPECT_EQ(edit->getCode(), c.code) << c.clipboard;
        if (*c.code) {
            ASSERT_EQ(finished.count(), 1) << c.clipboard;
            EXPECT_EQ(finished.at(0).at(0).toString(), c.code);
            EXPECT_EQ(QApplication::focusWidget(), box(c.boxes - 1));
        } else {
            EXPECT_EQ(finished.count(), 0) << c.clipboard;
        }
    }
}

TEST_F(VerifyCodeFixture, ClearCodeFocusesTheFirstBoxOfARow) {
    make(3);
    paste("123");
    edit->clearCode();
    EXPECT_EQ(edit->getCode(), "");
    EXPECT_EQ(QApplication::focusWidget(), box(0));

    make(1);
    QTest::keyClicks(box(0), "7");
    // A single box is handled differently from a row: clearCode empties it but leaves the focus
    // alone, so whatever had the focus before must have it afterwards.
    QWidget *before = QApplication::focusWidget();
    edit->clearCode();
    EXPECT_EQ(edit->getCode(), "");
    EXPECT_EQ(QApplication::focusWidget(), before);
}

} // namespace
