/*
 * Checks the check box, radio button and label that fit their own text to a given width. The check
 * box puts line breaks at spaces and keeps them when it gets wider, the radio button breaks at any
 * character and starts over from one line, and the label takes its height from the number of
 * wrapped rows. Widths are measured with the same testFont() the widgets receive, so a case can
 * place a break at an exact character.
 */
#include <QFontMetrics>
#include <QResizeEvent>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/auto_wrap_widgets.h"

namespace {

using namespace UiKit;

QFont testFont() {
    QFont font = Common::getDefaultFont();
    // A size in pixels does not change with the screen's resolution, unlike one in points.
    font.setPixelSize(14);
    return font;
}

int advance(const QString &text) {
    return QFontMetrics(testFont()).horizontalAdvance(text);
}

AutoWrapButtonInfo info(const QString &text) {
    return AutoWrapButtonInfo{text, testFont(), QSize(16, 16)};
}

TEST(AutoWrapCheckBox, WrapsAtSpacesAndKeepsItsBreaks) {
    struct Case {
        const char *name;
        QString text;
        int width;
        QString expected;
    };
    const QFontMetrics fm(testFont());
    // In the first case there is room up to the g of gamma, so the misfit lies inside that word;
    // the whole word moves down and the break replaces the space before it. Without any space the
    // break goes right before the first character that does not fit.
    const Case cases[] = {
        {"overflowing word moves down", "alpha beta gamma", fm.boundingRect("alpha beta g").width(),
         "alpha beta\ngamma"},
        {"line ending in a space breaks there", "alpha beta", fm.boundingRect("alpha ").width(), "alpha\nbeta"},
        {"no spaces breaks at the first misfit", "abcdefgh", fm.boundingRect("abcd").width(), "abcd\nefgh"},
        {"a character wider than the line stays alone", "WW", 2, "W\nW"},
        {"hard breaks stay", "one\ntwo", 1000, "one\ntwo"},
        {"empty stays empty", "", 50, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AutoWrapCheckBox box(info(c.text));
        box.wrapText(c.width);
        EXPECT_EQ(box.text(), c.expected);
    }
    AutoWrapCheckBox widened(info("alpha beta gamma"));
    widened.wrapText(fm.boundingRect("alpha beta g").width());
    widened.wrapText(10000); // wider again: the earlier break stays
    EXPECT_EQ(widened.text(), "alpha beta\ngamma");
}

TEST(AutoWrapCheckBox, StyleAndResizeUseTheRoomBesideTheIndicator) {
    AutoWrapCheckBox box(info("alpha beta gamma delta"));
    // The 16 px indicator plus the 6 px spacing gives 22; with a spacing of 10 it is 26.
    EXPECT_EQ(box.textIndent(), 22);
    EXPECT_TRUE(box.styleSheet().startsWith("QCheckBox{spacing: 6px; color:#ff040b18;}"));
    EXPECT_TRUE(box.styleSheet().contains("width: 16px; height: 16px;"));
    box.setSpacing(10);
    EXPECT_EQ(box.textIndent(), 26);
    EXPECT_TRUE(box.styleSheet().startsWith("QCheckBox{spacing: 10px;"));
    // Everything in the size hint that is not text. It must be taken while the text is still on
    // one line, or the advance would not match the hint.
    const int chrome = box.sizeHint().width() - advance(box.text());
    box.resize(chrome + advance("alpha beta") + 2, 60);
    // Qt holds back the resize event of a hidden widget until it is shown, so the text is wrapped
    // only from here on.
    box.show();
    EXPECT_TRUE(box.text().contains('\n')) << box.text().toStdString();
}

TEST(AutoWrapRadioButton, BreaksAnywhereAndReflowsFromOneLine) {
    const QFontMetrics fm(testFont());
    AutoWrapRadioButton radio(info("abc def"));
    radio.wrapText(fm.horizontalAdvance("abc d"));
    EXPECT_EQ(radio.text(), "abc d\nef");
    radio.wrapText(10000); // re-flows: the break goes away, a space takes its place
    EXPECT_EQ(radio.text(), "abc d ef");
    // Breaks in the caller's text are turned into spaces as well, whereas the check box keeps
    // them.
    AutoWrapRadioButton broken(info("one\ntwo"));
    broken.wrapText(10000);
    EXPECT_EQ(broken.text(), "one two");
    AutoWrapRadioButton empty(info(""));
    empty.wrapText(10);
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(empty.styleSheet().startsWith("QRadioButton{spacing: 6px; color:#ff040b18; }"));
}

TEST(AutoWrapLabel, HeightFollowsWrappedLines) {
    const QFontMetrics fm(testFont());
    const int w = 200;
    struct Case {
        const char *name;
        QString text;
        int lineHeight;
    };
    QString longText;
    // Stops at the first length beyond w, so the text overflows by at most one "abc " and takes
    // exactly two rows.
    while (advance(longText) <= w) {
        longText += "abc ";
    }
    const Case cases[] = {
        {"two lines, font metrics", longText, 0},
        {"two lines, 20 px", longText, 20},
        {"empty line adds nothing", "one\n\ntwo", 0},
        {"empty", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AutoWrapLabel label(AutoWrapLabelInfo{c.text, testFont(), Qt::AlignLeft, "#040B18", w, c.lineHeight});
        // The expected rows come from the same helper for every case; the two-row label after the
        // loop pins the count to a plain number.
        const int lines = static_cast<int>(Common::getWrappedLineCount(testFont(), c.text, w));
        EXPECT_EQ(label.width(), w);
        if (c.lineHeight > 0) {
            EXPECT_EQ(label.height(), lines * c.lineHeight);
            // A set line height makes the label show an HTML paragraph, so the text has to be
            // escaped. The literal 20px fits because 20 is the only non-zero height in the table.
            EXPECT_EQ(label.text(), QString("<p style='line-height:20px'>%1</p>").arg(c.text.toHtmlEscaped()));
        } else {
            EXPECT_EQ(label.height(), lines * (fm.height() + 1));
            EXPECT_EQ(label.text(), c.text);
        }
    }
    AutoWrapLabel twoLine(AutoWrapLabelInfo{longText, testFont(), Qt::AlignLeft, "#040B18", w, 0});
    EXPECT_EQ(twoLine.height(), 2 * (fm.height() + 1));
    EXPECT_EQ(twoLine.objectName(), "AutoWrapLabel");
    EXPECT_EQ(twoLine.styleSheet(), "#AutoWrapLabel{color:#040B18;border: 0px;}");
}

TEST(AutoWrapLabel, MarkupInANameIsShownAsWritten) {
    AutoWrapLabel label(AutoWrapLabelInfo{"", testFont(), Qt::AlignLeft, "black", 300, 20});
    label.setWrappedText("<b>PC</b> & co");
    EXPECT_EQ(label.text(), "<p style='line-height:20px'>&lt;b&gt;PC&lt;/b&gt; &amp; co</p>");
    // The caller gets back the text as it was set, without the paragraph or the escapes.
    EXPECT_EQ(label.wrappedText(), "<b>PC</b> & co");
}

TEST(AutoWrapLabel, LastLineEnd) {
    const int w = 200;
    const QFontMetrics fm(testFont());
    AutoWrapLabel one(AutoWrapLabelInfo{"short", testFont(), Qt::AlignLeft, "black", w, 0});
    EXPECT_EQ(one.lastLineEndSize(), QSize(advance("short"), fm.height()));
    QString text;
    while (advance(text) <= w) {
        text += "abcd";
    }
    AutoWrapLabel two(AutoWrapLabelInfo{text, testFont(), Qt::AlignLeft, "black", w, 20});
    // The second row holds what exceeds w, plus 12 px: an advance of 210 gives 210 - 200 + 12 =
    // 22. The height is two rows of 20 px.
    EXPECT_EQ(two.lastLineEndSize(), QSize(advance(text) - w + 12, 40));
    AutoWrapLabel empty(AutoWrapLabelInfo{"", testFont(), Qt::AlignLeft, "black", w, 0});
    // With no text the end is reported at the full width and at height 0.
    EXPECT_EQ(empty.lastLineEndSize(), QSize(w, 0));
}

} // namespace
