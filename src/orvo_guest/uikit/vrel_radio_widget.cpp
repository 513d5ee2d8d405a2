/*
 * Draws a radio mark and its text by hand and turns a left release inside the widget into a check.
 * After construction checked_ changes only in setChecked, which also triggers the repaint and the
 * toggled signal. sizeHint and paintEvent share kMark and kSpacing, because they have to agree on
 * where the text begins.
 */
#include "orvo_guest/uikit/vrel_radio_widget.h"

#include <QMouseEvent>
#include <QPainter>

#include "orvo_guest/common/url_config.h"

namespace UiKit {

namespace {

constexpr int kMark = 16;
constexpr int kSpacing = 6;

} // namespace

VrelRadioWidget::VrelRadioWidget(const QString &text, QWidget *parent) : QWidget(parent), text_(text) {
    QFont f = Common::getDefaultFont();
    f.setPixelSize(14);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
}

void VrelRadioWidget::setChecked(bool checked) {
    // Also ends the recursion when a toggled handler sets the same state again.
    if (checked == checked_) {
        return;
    }
    checked_ = checked;
    update();
    emit toggled(checked_);
}

void VrelRadioWidget::setText(const QString &text) {
    text_ = text;
    updateGeometry();
    update();
}

QSize VrelRadioWidget::sizeHint() const {
    const int textWidth = text_.isEmpty() ? 0 : kSpacing + fontMetrics().horizontalAdvance(text_);
    return QSize(kMark + textWidth, qMax(kMark, fontMetrics().height()));
}

void VrelRadioWidget::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->pos())) {
        // Runs before clicked(), so a handler of that signal already sees the checked state. On a
        // mark that was checked before, only clicked() is emitted.
        setChecked(true);
        emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void VrelRadioWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The half-pixel inset and the side of 15 make the 1 px pen cover exactly 16 px: in a height
    // of 20 the outline spans 2 to 18.
    const QRectF mark(0.5, (height() - kMark) / 2.0 + 0.5, kMark - 1, kMark - 1);
    const QColor blue(58, 123, 252);
    painter.setPen(QPen(checked_ ? blue : QColor(0, 0, 0, 114), 1));
    painter.setBrush(Qt::white);
    painter.drawEllipse(mark);
    if (checked_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(blue);
        painter.drawEllipse(mark.center(), 4, 4);
    }
    if (!text_.isEmpty()) {
        painter.setPen(isEnabled() ? QColor(0, 0, 0, 230) : QColor(0, 0, 0, 89));
        painter.drawText(QRect(kMark + kSpacing, 0, width() - kMark - kSpacing, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text_);
    }
}

} // namespace UiKit
