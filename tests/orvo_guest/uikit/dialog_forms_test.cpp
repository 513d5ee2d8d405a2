/*
 * Checks the error, input and triple command boxes and the spinning icon without showing them. The
 * tests fill a box, then compare its laid-out parts with positions worked out from the label
 * heights, or click and type and count the signals. Since the boxes are not on screen, visibility
 * is read with isHidden(), because isVisible() is false for a child of an unshown window. Several
 * tests fill the same box twice, since a repeated fill must not connect the buttons again and
 * double the signals. Closing is left to the owner, who is told through sigCloseWindow.
 */
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/error_message_box.h"
#include "orvo_guest/uikit/input_message_box.h"
#include "orvo_guest/uikit/newui/lineeditwidget.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "orvo_guest/uikit/newui/svg_icon_check_box.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/vrel_multi_line_text_edit.h"
#include "orvo_guest/uikit/triple_command_box.h"

namespace {

using namespace UiKit;

// Short enough for one line in the boxes, while the long text has to wrap; the layouts treat the
// two differently.
const QString kShortText = "Short reason.";
const QString kLongText = "The file could not be renamed because another program holds it open; close that "
                          "program and try again, or pick another name for the copy on the peer's side.";

TEST(ErrorMessageBox, StartsWithItsOwnTextsAndIcon) {
    ErrorMessageBox box;
    EXPECT_EQ(box.objectName(), "ErrorMessageBox");
    EXPECT_EQ(box.titleLabel()->text(), "NEW_UI_OPERATE_FAILED_TITLE"); // no texts loaded: the key shows
    EXPECT_EQ(box.cancelButton()->text(), "NEW_UI_OPERATE_FAILED_BTN");
    EXPECT_EQ(box.iconLabel()->geometry(), QRect(24, 24, 36, 36));
    EXPECT_EQ(box.iconLabel()->shownImage(), ":/OrvoGuest/resource/images/alldevice/error_icon.svg");
    QSignalSpy close(&box, &ErrorMessageBox::sigCloseWindow);
    box.cancelButton()->click();
    EXPECT_EQ(close.count(), 1);
}

TEST(ErrorMessageBox, GeometryFollowsTitleAndContent) {
    struct Case {
        const char *name;
        QString title;
        QString content;
    };
    const Case cases[] = {
        {"neither", "", ""},
        {"title only", "Rename failed", ""},
        {"short content only", "", kShortText},
        {"long content only", "", kLongText},
        {"title and short content", "Rename failed", kShortText},
        {"title and long content", "Rename failed", kLongText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ErrorMessageBox box;
        box.setMessage(c.title, c.content);
        EXPECT_EQ(box.width(), 448);
        EXPECT_EQ(box.titleLabel()->isHidden(), c.title.isEmpty());
        EXPECT_EQ(box.contentLabel()->isHidden(), c.content.isEmpty());
        // contentEnd is the lower edge of the last text and bottom the space below it. A title
        // alone ends at 48, giving a height of 152 and a button at 96.
        int contentEnd = c.title.isEmpty() ? 24 : 48;
        int bottom = 104;
        if (!c.content.isEmpty()) {
            const int h = box.contentLabel()->height();
            // One line is at most 20 px high. Without a title such a line starts at 32 instead of
            // 24: with a height of 20 it spans 32 to 52, centred beside the icon at 24 to 60.
            const bool isShort = h <= 20;
            const int y = c.title.isEmpty() ? (isShort ? 32 : 24) : 56;
            EXPECT_EQ(box.contentLabel()->y(), y);
            EXPECT_EQ(box.contentLabel()->width(), 348);
            contentEnd = y + h;
            // The lone short line also gets 8 px more below it, so a 20 px label gives 32 + 20 +
            // 112 = 164. With a title above, the same label gives 56 + 20 + 104 = 180.
            bottom = c.title.isEmpty() && isShort ? 112 : 104;
        }
        EXPECT_EQ(box.height(), contentEnd + bottom);
        EXPECT_EQ(box.cancelButton()->y(), contentEnd + bottom - 56);
    }
    ErrorMessageBox none;
    none.setMessage("", "");
    // With no text the layout still keeps the 24 px top margin: 24 + 104 = 128, and the button
    // sits 56 above the lower edge, at 72.
    EXPECT_EQ(none.size(), QSize(448, 128));
    EXPECT_EQ(none.cancelButton()->y(), 72);
}

TEST(InputMessageBox, FormGeometryAndCounter) {
    InputMessageBox box;
    EXPECT_EQ(box.size(), QSize(448, 220));
    EXPECT_TRUE(box.loadingWidget()->isHidden());
    box.setInputContent("Rename", "", 40, "Save");
    // The field, the button pair and the counter share the right edge at 424, which leaves 24 px
    // of the 448: 24 + 400, 228 + 196 and 384 + 40. The two buttons are 8 px apart.
    EXPECT_EQ(box.lineEditWidget()->geometry(), QRect(24, 60, 400, 32));
    EXPECT_EQ(box.okButton()->geometry(), QRect(24, 164, 196, 32));
    EXPECT_EQ(box.cancelButton()->geometry(), QRect(228, 164, 196, 32));
    EXPECT_EQ(box.countLabel()->geometry(), QRect(384, 100, 40, 16));
    EXPECT_EQ(box.noticeLabel()->text(), "NEW_UI_INPUT_MAX_CHAR"); // the key has no %1 to fill
    EXPECT_EQ(box.cancelButton()->text(), "STRID_CANCEL");
    EXPECT_EQ(box.okButton()->text(), "Save");

    QLineEdit *edit = box.lineEditWidget()->input();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(box.countLabel()->text(), "0/40");
    EXPECT_FALSE(box.okButton()->isEnabled()); // nothing to save yet
    QTest::keyClicks(edit, "abc");
    EXPECT_EQ(box.countLabel()->text(), "3/40");
    EXPECT_TRUE(box.okButton()->isEnabled());
    // With three characters present, 37 of these 60 fit and the rest are dropped.
    QTest::keyClicks(edit, QString(60, 'x'));
    EXPECT_EQ(box.countLabel()->text(), "40/40"); // the limit holds
    edit->clear();
    EXPECT_EQ(box.countLabel()->text(), "0/40");
    EXPECT_FALSE(box.okButton()->isEnabled());

    InputMessageBox unlimited;
    // A maximum of 0 means no limit, though the counter still prints it. The 4 initial characters
    // plus 100 typed ones give 104.
    unlimited.setInputContent("Rename", "name", 0, "Save");
    EXPECT_EQ(unlimited.countLabel()->text(), "4/0");
    EXPECT_TRUE(unlimited.okButton()->isEnabled()); // enabled by the initial text
    QTest::keyClicks(unlimited.lineEditWidget()->input(), QString(100, 'y'));
    EXPECT_EQ(unlimited.countLabel()->text(), "104/0");
}

TEST(InputMessageBox, OkAndReturnSubmitOnceIntoTheSavingState) {
    InputMessageBox box;
    box.setInputContent("Rename", "", 40, "Save");
    box.setInputContent("Rename", "", 40, "Save"); // a second fill adds no second connection
    QSignalSpy submitted(&box, &InputMessageBox::sigInputedText);
    QSignalSpy closed(&box, &InputMessageBox::sigCloseWindow);

    QTest::keyClick(&box, Qt::Key_Return); // empty: OK could not be pressed, nor can Return
    EXPECT_EQ(submitted.count(), 0);
    EXPECT_FALSE(box.isSaving());

    QTest::keyClicks(box.lineEditWidget()->input(), "Office PC");
    // This key goes to the field and the earlier one to the box itself, so both routes to
    // submitting are covered, with Return as well as the keypad's Enter.
    QTest::keyClick(box.lineEditWidget()->input(), Qt::Key_Enter);
    ASSERT_EQ(submitted.count(), 1);
    EXPECT_EQ(submitted.at(0).at(0).toString(), "Office PC");
    // Submitting locks the form: OK gives its place to the loading widget and Cancel is disabled,
    // so a second submit or a cancel cannot cross the first one.
    EXPECT_TRUE(box.isSaving());
    EXPECT_TRUE(box.okButton()->isHidden());
    EXPECT_FALSE(box.cancelButton()->isEnabled());
    EXPECT_FALSE(box.loadingWidget()->isHidden());
    EXPECT_EQ(box.loadingWidget()->pos(), box.okButton()->pos());
    ASSERT_NE(box.spinIconWidget()->animation(), nullptr);
    EXPECT_EQ(box.spinIconWidget()->animation()->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(box.lineEditWidget()->input()->isEnabled()); // the field stays editable

    QTest::keyClick(&box, Qt::Key_Return); // saving already: nothing more
    EXPECT_EQ(submitted.count(), 1);
    EXPECT_EQ(closed.count(), 0); // the box never closes itself
    // The owner ends the saving state by calling this once its work is done; the box then reports
    // the close by signal, even though Cancel is disabled.
    box.closeWindow();
    EXPECT_EQ(closed.count(), 1);
}

TEST(InputMessageBox, CancelAsksToCloseOnce) {
    InputMessageBox box;
    box.setInputContent("Rename", "x", 40, "Save");
    // Filled twice so that a doubled Cancel connection would show up as two close signals.
    box.setInputContent("Rename", "x", 40, "Save");
    QSignalSpy closed(&box, &InputMessageBox::sigCloseWindow);
    box.cancelButton()->click();
    EXPECT_EQ(closed.count(), 1);
}

TEST(TripleCommandBox, GeometryTable) {
    struct Case {
        const char *name;
        QString title;
        QString content;
        QString sub;
        bool check;
    };
    const Case cases[] = {
        {"nothing", "", "", "", false},
        {"title", "Replace?", "", "", false},
        {"title and content", "Replace?", kLongText, "", false},
        {"content only", "", kShortText, "", false},
        {"title, content, secondary", "Replace?", kShortText, kLongText, false},
        {"all", "Replace?", kShortText, kShortText, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TripleCommandBox box;
        // The optional parts are set before setContent, which comes last here and is followed
        // directly by the measurements.
        box.setSubContent(c.sub);
        box.setCheckBoxVisible(c.check);
        box.setContent(c.title, c.content, "Replace", "Keep both");
        // y follows the lower edge of the last visible part, and each further part starts 12 px
        // below it. If the one-line labels are 20 px high, the "all" row gives content at 60,
        // secondary text at 92, check box at 124 and its end at 140, hence buttons at 188 and a
        // height of 244.
        int y = c.title.isEmpty() ? 24 : 48;
        if (!c.content.isEmpty()) {
            // The 12 px gap separates the content from a title; without one the content starts
            // right at the 24 px margin.
            y += c.title.isEmpty() ? 0 : 12;
            EXPECT_EQ(box.contentLabel()->y(), y);
            y += box.contentLabel()->height();
        }
        EXPECT_EQ(box.subContentLabel()->isHidden(), c.sub.isEmpty());
        if (!c.sub.isEmpty()) {
            EXPECT_EQ(box.subContentLabel()->y(), y + 12);
            y += 12 + box.subContentLabel()->height();
        }
        if (c.check) {
            EXPECT_EQ(box.checkBox()->pos(), QPoint(24, y + 12));
            y += 12 + 16;
        }
        EXPECT_EQ(box.size(), QSize(472, y + 104));
        // The three buttons share one row, 48 px below the last part, with their left edges 144 px
        // apart. Hidden parts take no space, so the row moves up with them.
        for (QPushButton *b : {box.okButton(), box.doneButton(), box.cancelButton()}) {
            EXPECT_EQ(b->y(), y + 48);
        }
        EXPECT_EQ(box.okButton()->x(), 24);
        EXPECT_EQ(box.doneButton()->x(), 168);
        EXPECT_EQ(box.cancelButton()->x(), 312);
    }
    TripleCommandBox plain;
    plain.setContent("", "", "OK", "Done");
    EXPECT_EQ(plain.size(), QSize(472, 128));
    EXPECT_EQ(plain.okButton()->y(), 72);
    TripleCommandBox titled;
    titled.setContent("Replace?", kShortText, "OK", "Done");
    EXPECT_EQ(titled.contentLabel()->y(), 60);
    // 60 px above the content plus 104 below it make 164.
    EXPECT_EQ(titled.height(), titled.contentLabel()->height() + 164);
}

TEST(TripleCommandBox, ButtonsEmitTheirSignalThenCloseOncePerClick) {
    struct Case {
        bool loading;
        bool closeOnClick;
        QStringList okSeen;
        QStringList doneSeen;
    };
    // Loading wins over closing for OK: with both on, OK emits confirm but no close, because the
    // box has to stay up and show progress. Done closes in that state as before.
    const Case cases[] = {
        {true, true, {"confirm"}, {"done", "close"}},
        {false, true, {"confirm", "close"}, {"done", "close"}},
        {false, false, {"confirm"}, {"done"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("loading %1 close %2").arg(c.loading).arg(c.closeOnClick).toStdString());
        TripleCommandBox box;
        box.setLoadingOnConfirm(c.loading);
        box.setCloseOnClick(c.closeOnClick);
        box.setContent("Replace?", kShortText, "Replace", "Keep both");
        box.setContent("Replace?", kShortText, "Replace", "Keep both");
        QStringList seen;
        // One list collects the four signals, so the comparison checks their order as well as
        // their number: the button's own signal has to arrive before close.
        QObject::connect(&box, &TripleCommandBox::sigConfirmClicked, [&seen] { seen << "confirm"; });
        QObject::connect(&box, &TripleCommandBox::sigDoneClicked, [&seen] { seen << "done"; });
        QObject::connect(&box, &TripleCommandBox::sigCancelClicked, [&seen] { seen << "cancel"; });
        QObject::connect(&box, &TripleCommandBox::sigCloseWindow, [&seen] { seen << "close"; });
        box.okButton()->click();
        EXPECT_EQ(seen, c.okSeen);
        EXPECT_EQ(box.okButton()->isHidden(), c.loading);
        EXPECT_EQ(box.cancelButton()->isEnabled(), !c.loading);
        seen.clear();
        box.doneButton()->click(); // still clickable while loading
        EXPECT_EQ(seen, c.doneSeen);
        // While loading, Cancel is disabled and click() on a disabled button does nothing, so
        // there is nothing to compare.
        if (!c.loading) {
            seen.clear();
            box.cancelButton()->click();
            EXPECT_EQ(seen, c.closeOnClick ? (QStringList{"cancel", "close"}) : QStringList{"cancel"});
        }
    }
}

TEST(TripleCommandBox, MultiLineTitleShortensItsNameOnlyWhenItOccursOnce) {
    const QString name = "a-very-long-device-name-that-goes-on-and-on-and-on-and-on-and-on-for-ever";
    const QString title = "Do you want to replace " + name + " with the copy on the other computer now?";
    {
        TripleCommandBox box;
        box.setMultiLineTitle(true);
        // The name occurs once in the title, so the box knows which piece it may cut to fit two
        // lines.
        box.setTitleElidePart(name);
        box.setTitleMaxLines(2);
        box.setContent(title, kShortText, "OK", "Done");
        EXPECT_TRUE(box.titleLabel()->isHidden());
        EXPECT_FALSE(box.titleEdit()->isHidden());
        const QString shown = box.titleEdit()->toPlainText();
        EXPECT_TRUE(shown.contains("...")) << shown.toStdString();
        // Cutting n characters and adding three dots gives size - n + 3, so this bound holds as
        // soon as one character has been cut.
        EXPECT_LT(shown.size(), title.size() + 3);
        // The title edit replaces the label and starts at the 24 px margin; its real height takes
        // the place of the label's fixed 24 in the usual content position of 60.
        EXPECT_EQ(box.contentLabel()->y(), box.titleEdit()->height() + 24 + 12);
    }
    // In both cases there is no single place to shorten, so the full title is kept even though it
    // needs more than the one line allowed.
    for (const QString &part : {QString("absent"), QString("o")}) { // absent, or more than once
        TripleCommandBox box;
        box.setMultiLineTitle(true);
        box.setTitleElidePart(part);
        box.setTitleMaxLines(1);
        box.setContent(title, kShortText, "OK", "Done");
        EXPECT_EQ(box.titleEdit()->toPlainText(), title);
    }
}

TEST(TripleCommandBox, CheckBoxForwardsEveryToggleEvenHidden) {
    TripleCommandBox box;
    QSignalSpy toggled(&box, &TripleCommandBox::sigCheckBoxtoggled);
    // The check box was never made visible here; a change made by code still has to reach the
    // outer signal with its new state as the argument.
    box.checkBox()->setChecked(true);
    box.checkBox()->setChecked(false);
    ASSERT_EQ(toggled.count(), 2);
    EXPECT_TRUE(toggled.at(0).at(0).toBool());
    EXPECT_FALSE(toggled.at(1).at(0).toBool());
    EXPECT_EQ(box.checkBox()->size(), QSize(400, 16));
}

} // namespace

namespace {

TEST(SpinIconWidget, ASecondLoadStopsAndDropsTheFirstAnimation) {
    UiKit::SpinIconWidget spin;
    spin.loadSvgImage(QSize(24, 24), "devicelist/offline_loading", true);
    // A QPointer, because the second load destroys this animation and a plain pointer would dangle
    // in the last check.
    QPointer<QPropertyAnimation> first = spin.animation();
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first->state(), QAbstractAnimation::Running);
    // This overload takes no size, and false leaves the new animation unstarted. The old one must
    // be stopped at once, though it is freed later.
    spin.loadSvgImage("devicelist/offline_loading", false);
    EXPECT_EQ(first->state(), QAbstractAnimation::Stopped);
    EXPECT_NE(spin.animation(), first.data());
    EXPECT_EQ(spin.animation()->state(), QAbstractAnimation::Stopped);
    // No event loop runs here, so a deleteLater() would stay pending; asking for the
    // DeferredDelete events by type carries it out now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

} // namespace
