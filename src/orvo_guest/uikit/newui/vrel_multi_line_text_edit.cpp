/*
 * Turns a text edit into a passive block of text whose height is taken from its laid-out document.
 * The font and width belong before the text: after construction, setContentText is the one step
 * here that measures the height again.
 */
#include "orvo_guest/uikit/newui/vrel_multi_line_text_edit.h"

#include "orvo_guest/common/url_config.h"

namespace UiKit {

VrelMultiLineTextEdit::VrelMultiLineTextEdit(QWidget *parent) : QTextEdit(parent) {
    setReadOnly(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The default margin would count in the measured height and narrow the wrapping width, so it
    // goes before the first measurement.
    document()->setDocumentMargin(0);
    setFixedHeight(static_cast<int>(document()->size().height()));
}

void VrelMultiLineTextEdit::setTextWidth(int width) {
    // The document wraps at the same width the widget is fixed to, so the height measured later
    // matches what is shown.
    document()->setTextWidth(width);
    setFixedWidth(width);
}

void VrelMultiLineTextEdit::setContentText(const QString &text) {
    setPlainText(text);
    setFixedHeight(static_cast<int>(document()->size().height()));
}

QString VrelMultiLineTextEdit::elideEmbeddedText(const QFont &font, int wrapMode, const QString &text,
                                                 const QString &embedded, int width, int maxLines) {
    return Common::elideEmbeddedText(font, static_cast<QTextOption::WrapMode>(wrapMode), text, embedded, width,
                                     maxLines, this);
}

} // namespace UiKit
