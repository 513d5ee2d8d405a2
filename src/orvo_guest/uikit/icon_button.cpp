/*
 * Sizes and paints a flat button from one Style value. The setters end in relayout(), which passes
 * text and height to Qt and lets updateLayout() work out the width and the text that fits.
 * paintEvent() relies on those results, so a layout field changed without relayout() leaves them
 * stale. event() keeps the visual state that picks the colours, then hands the event to
 * QPushButton.
 */
#include "orvo_guest/uikit/icon_button.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include "orvo_guest/common/url_config.h"

namespace UiKit {

IconButton::IconButton(QWidget *parent) : QPushButton(parent) {
    // No relayout here: the button keeps Qt's own sizing until a style or the first setter
    // arrives.
    setFlat(true);
}

IconButton::IconButton(Style style, QWidget *parent) : QPushButton(parent), style_(std::move(style)) {
    setFlat(true);
    relayout();
}

void IconButton::setStyle(const Style &style) {
    style_ = style;
    relayout();
}

void IconButton::setButtonHeight(int height) {
    style_.height = height;
    relayout();
}

void IconButton::setRadius(int radius) {
    radius_ = radius;
    relayout();
}

void IconButton::setShowIcon(bool show) {
    showIcon_ = show;
    relayout();
}

void IconButton::setButtonText(const QString &text) {
    style_.text = text;
    relayout();
}

void IconButton::setTextColor(const QColor &color) {
    style_.textColor = color;
    relayout();
}

void IconButton::setBackgroundColor(const QColor &color) {
    style_.normalBackground = color;
    relayout();
}

void IconButton::setHoverBackgroundColor(const QColor &color) {
    style_.hoverBackground = color;
    relayout();
}

void IconButton::setPressedBackgroundColor(const QColor &color) {
    style_.pressedBackground = color;
    relayout();
}

void IconButton::setBorderColor(const QColor &color) {
    style_.normalBorder = color;
    relayout();
}

void IconButton::relayout() {
    QAbstractButton::setText(style_.text);
    setFixedHeight(style_.height);
    updateLayout();
}

void IconButton::updateLayout() {
    // Without a path or with a zero side there is nothing to render, so layout and painting both
    // fall back to centred text.
    if (style_.iconPath.isEmpty() || style_.iconSize.width() == 0 || style_.iconSize.height() == 0) {
        showIcon_ = false;
    }
    // The inset is 12 on either side plus, with an icon, the gap of 8 that paintEvent() leaves
    // before the text. A 16 wide icon and 40 of text need 32 + 40 + 16 = 88.
    const int inset = showIcon_ ? 32 : 24;
    const int advance = Common::getTextAdvance(style_.font, style_.text);
    // The icon's width counts whether or not it is shown.
    const int needed = inset + advance + style_.iconSize.width();
    const int iconPart = showIcon_ ? style_.iconSize.width() : 0;
    if (needed > style_.maxWidth) {
        setFixedWidth(style_.maxWidth);
        // With maxWidth 200 and a 16 wide icon, 200 - 32 - 16 = 152 is left for the elided text.
        displayTextWidth_ = style_.maxWidth - inset - iconPart;
        displayText_ = Common::elideToWidth(style_.text, displayTextWidth_, style_.font, Qt::ElideRight);
        setToolTip(style_.text);
    } else {
        setFixedWidth(qMax(needed, style_.minWidth));
        displayText_ = style_.text;
        displayTextWidth_ = advance;
    }
    buttonWidth_ = width();
}

bool IconButton::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        visualState_ = 2;
        update();
        break;
    case QEvent::MouseButtonRelease:
        // geometry() is in the parent's coordinates, so the cursor is mapped there too. A release
        // outside the button, or a button without a parent, returns to the normal state.
        visualState_ = parentWidget() && geometry().contains(parentWidget()->mapFromGlobal(QCursor::pos())) ? 1 : 0;
        update();
        break;
    case QEvent::Enter:
        visualState_ = 1;
        update();
        break;
    case QEvent::Leave:
        visualState_ = 0;
        update();
        break;
    default:
        break;
    }
    return QPushButton::event(e);
}

void IconButton::paintEvent(QPaintEvent *e) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill(Qt::transparent);
    QColor outline(Qt::transparent);
    switch (visualState_) {
    case 0:
        fill = style_.normalBackground;
        outline = style_.normalBorder;
        break;
    case 1:
        fill = style_.hoverBackground;
        outline = style_.hoverBorder;
        break;
    case 2:
        fill = style_.pressedBackground;
        outline = style_.pressedBorder;
        break;
    default:
        break;
    }
    // A style without colours leaves the button transparent rather than black.
    if (!fill.isValid()) {
        fill = Qt::transparent;
    }
    if (!outline.isValid()) {
        outline = Qt::transparent;
    }
    painter.setBrush(fill);
    painter.drawRoundedRect(e->rect(), radius_, radius_, Qt::AbsoluteSize);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.addRoundedRect(0, 0, width() - 1, height() - 1, radius_, radius_);
    // Half a pixel puts the one-pixel outline on pixel centres; with the width and height less
    // one, the right and bottom edges stay inside the widget.
    path.translate(0.5, 0.5);
    painter.drawPath(path);

    painter.setPen(style_.textColor);
    painter.setFont(style_.font);
    if (showIcon_) {
        // Icon, gap and text are centred as one block: at width 88 with 40 of text and a 16 wide
        // icon it starts at (88 - 8 - 40 - 16) / 2 = 12, and the text at 16 + 8 + 12 = 36.
        const int iconX = (width() - 8 - displayTextWidth_ - style_.iconSize.width()) / 2;
        const int iconY = (height() - style_.iconSize.height()) / 2;
        QSvgRenderer renderer(style_.iconPath);
        renderer.render(&painter, QRectF(QPoint(iconX, iconY), style_.iconSize));
        QRect textRect = rect();
        textRect.setLeft(style_.iconSize.width() + 8 + iconX);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, displayText_);
    } else {
        painter.drawText(e->rect(), Qt::AlignCenter, displayText_);
    }
    painter.restore();
}

} // namespace UiKit
