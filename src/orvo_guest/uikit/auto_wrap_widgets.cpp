/*
 * Wraps button and label texts to a width by measuring them with font metrics. For the two button
 * types a resize event is the trigger: the width left beside the indicator is worked out, and
 * wrapText() rewrites the button's own text, which the next resize reads again. The label works
 * the other way round: setInfo() stores font, width and line height, and setWrappedText() derives
 * a fixed height from them, so the info has to be in place first.
 */
#include "orvo_guest/uikit/auto_wrap_widgets.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QStyle>

#include "orvo_guest/common/url_config.h"

namespace UiKit {

namespace {

// Each arg() call in updateStyle() fills the lowest-numbered marker left, so the calls must keep
// this order: spacing, colour, indicator width, indicator height.
const char kCheckBoxStyle[] =
    "QCheckBox{spacing: %1px; color:%2;}QCheckBox::indicator{width: %3px; height: %4px; subcontrol-position: top "
    "left; padding-top: 0px;image:url(:/OrvoGuest/resource/images/ic_check_box_unselect_normal.png);}QCheckBox::"
    "indicator:hover{image:url(:/OrvoGuest/resource/images/ic_check_box_unselect_hover.png);}QCheckBox::indicator:"
    "checked{image:url(:/OrvoGuest/resource/images/ic_check_box_select_normal.png); vertical-align: "
    "top;}QCheckBox::indicator::checked:hover{image:url(:/OrvoGuest/resource/images/"
    "ic_check_box_select_hover.png);}";

// Takes the same four markers in the same order. The hover and checked rules replace just the
// image, so size and position come from the plain indicator rule.
const char kRadioStyle[] =
    "QRadioButton{spacing: %1px; color:%2; }QRadioButton::indicator{width: %3px; height: %4px; "
    "background-position: top; subcontrol-position: center "
    "left;image:url(:/OrvoGuest/resource/images/ic_radio_btn_unselect_normal.png);}QRadioButton::indicator:hover{"
    "image:url(:/OrvoGuest/resource/images/ic_radio_btn_unselect_hover.png);}QRadioButton::indicator:checked{image:"
    "url(:/OrvoGuest/resource/images/ic_radio_btn_select_normal.png);}QRadioButton::indicator::checked:hover{image:"
    "url(:/OrvoGuest/resource/images/ic_radio_btn_select_hover.png);}";

QString textColour() {
    // Gives "#ff040b18": alpha comes first, the order in which Qt style sheets read eight digits.
    return QColor("#040B18").name(QColor::HexArgb);
}

// The room a button leaves its text: the new width minus indicator, spacing and margins.
int availableTextWidth(QAbstractButton *button, QResizeEvent *e) {
    const int textWidth =
        button->style()
            ->itemTextRect(QFontMetrics(button->font()), QRect(), Qt::TextShowMnemonic, false, button->text())
            .width();
    // With a size hint of 150 and a text of 120, 30 pixels go to everything else, so a new width
    // of 100 leaves 70. The result can be negative for a very narrow button.
    return e->size().width() - (button->sizeHint().width() - textWidth);
}

} // namespace

// ---- AutoWrapCheckBox ----

AutoWrapCheckBox::AutoWrapCheckBox(AutoWrapButtonInfo info, QWidget *parent)
    : QCheckBox(parent), text_(std::move(info.text)), font_(std::move(info.font)), indicatorSize_(info.indicatorSize) {
    updateStyle();
    setFont(font_);
    setText(text_);
}

void AutoWrapCheckBox::setSpacing(int spacing) {
    spacing_ = spacing;
    updateStyle();
}

// Replaces the widget's whole style sheet, so rules set on it from outside are lost on the next
// call.
void AutoWrapCheckBox::updateStyle() {
    setStyleSheet(QString(kCheckBoxStyle)
                      .arg(spacing_)
                      .arg(textColour())
                      .arg(indicatorSize_.width())
                      .arg(indicatorSize_.height()));
}

void AutoWrapCheckBox::resizeEvent(QResizeEvent *e) {
    wrapText(availableTextWidth(this, e));
    QWidget::resizeEvent(e);
}

// Greedy wrapping, one character at a time: line collects what still fits, result the finished
// lines. Line breaks already in the text are kept.
void AutoWrapCheckBox::wrapText(int maxWidth) {
    const QFontMetrics fm(font());
    QString line;
    QString result;
    for (const QChar c : text()) {
        if (c == '\n') {
            result += line.trimmed() + '\n';
            line.clear();
            continue;
        }
        const int w1 = fm.boundingRect(c).width();
        const int w2 = fm.boundingRect(line + c).width();
        if (w2 <= maxWidth) {
            line += c;
        } else if (line.endsWith(' ')) {
            result += line.trimmed() + '\n';
            line = c;
        } else {
            // With "hello wor" in line and an 'l' that no longer fits, "hello" is finished and
            // "worl" starts the next line. A word without a space before it is cut right before
            // the character.
            const int space = line.lastIndexOf(' ');
            if (line.isEmpty()) {
                // Nothing to break off: a break here would only leave an empty line.
                line = c;
            } else if (space < 0) {
                result += line.trimmed() + '\n';
                line = c;
            } else {
                // The last word moves to the new line.
                result += line.left(space).trimmed() + '\n';
                line = line.mid(space + 1) + c;
            }
        }
        // A character wider than the whole limit gets flushed at once. With a limit of 0 or less,
        // each visible character therefore ends up on its own line.
        if (w1 > maxWidth) {
            result += line.trimmed() + '\n';
            line.clear();
        }
    }
    result += line.trimmed();
    setText(result.trimmed());
}

// ---- AutoWrapRadioButton ----

AutoWrapRadioButton::AutoWrapRadioButton(const AutoWrapButtonInfo &info, QWidget *parent) : QRadioButton(parent) {
    updateStyle();
    setFont(info.font);
    setText(info.text);
}

void AutoWrapRadioButton::setSpacing(int spacing) {
    spacing_ = spacing;
    updateStyle();
}

void AutoWrapRadioButton::updateStyle() {
    // The indicator width of 16 is also built into textIndent(), so the two must change together.
    setStyleSheet(QString(kRadioStyle).arg(spacing_).arg(textColour()).arg(16).arg(16));
}

void AutoWrapRadioButton::resizeEvent(QResizeEvent *e) {
    wrapText(availableTextWidth(this, e));
    QWidget::resizeEvent(e);
}

void AutoWrapRadioButton::wrapText(int maxWidth) {
    const QFontMetrics fm(font());
    QString all = text();
    all.replace('\n', ' ');
    all += ' ';
    QString line;
    QString result;
    for (const QChar c : all) {
        // A space measures as nothing here, so a line that just fits is not broken by the space
        // after it; that space is trimmed at the break.
        const QString measured = QString(c).trimmed();
        if (!line.isEmpty() && fm.horizontalAdvance(line + measured) > maxWidth) {
            result += line.trimmed() + '\n';
            line = c;
        } else {
            line += c;
        }
    }
    result += line.trimmed();
    setText(result.trimmed());
}

// ---- AutoWrapLabel ----

AutoWrapLabel::AutoWrapLabel(const AutoWrapLabelInfo &info, QWidget *parent) : QLabel(parent) {
    setWordWrap(true);
    setInfo(info);
}

// Leaves info_ at its defaults, width 0 included, so setInfo() must come before setWrappedText().
AutoWrapLabel::AutoWrapLabel(QWidget *parent) : QLabel(parent) {
    setWordWrap(true);
}

AutoWrapLabel::~AutoWrapLabel() = default;

void AutoWrapLabel::setInfo(const AutoWrapLabelInfo &info) {
    info_ = info;
    // The style sheet selects by this object name; renaming the label would drop its colour and
    // border.
    setObjectName("AutoWrapLabel");
    setStyleSheet(QString("#AutoWrapLabel{color:%1;border: 0px;}").arg(info.color));
    setAlignment(Qt::Alignment(info.alignment));
    setFont(info.font);
    setFixedWidth(info.width);
    setWrappedText(info.text);
}

void AutoWrapLabel::setWrappedText(const QString &text) {
    text_ = text;
    if (info_.lineHeight <= 0) {
        setTextFormat(Qt::PlainText);
        setFixedHeight(Common::getWrappedTextHeight(info_.font, text, info_.width));
        setText(text);
        return;
    }
    setTextFormat(Qt::RichText);
    // Three wrapped lines at a line height of 20 fix the height at 60.
    setFixedHeight(static_cast<int>(Common::getWrappedLineCount(info_.font, text, info_.width)) * info_.lineHeight);
    // Escaped: the height was measured for the plain text, so markup must not render.
    setText(QString("<p style='line-height:%1px'>%2</p>").arg(info_.lineHeight).arg(text.toHtmlEscaped()));
}

QSize AutoWrapLabel::lastLineEndSize() const {
    const int lines = static_cast<int>(Common::getWrappedLineCount(info_.font, text_, info_.width));
    const int lineHeight = info_.lineHeight > 0 ? info_.lineHeight : Common::getTextSize(text_, info_.font).height();
    int width = Common::getLastLineWidth(info_.font, text_, info_.width);
    if (lines > 1) {
        width += 12;
    }
    return QSize(width, lineHeight * lines);
}

} // namespace UiKit
