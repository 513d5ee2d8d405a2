/*
 * Draws a text button whose background is a small SVG stretched to the widget's size without
 * distorting its corners. event() keeps visualState_ (0 normal, 1 hover, 2 pressed, 3 disabled),
 * and both currentImagePath() and textColor() read it when paintEvent() runs. State 3 is entered
 * and left through setButtonEnabled(), and while it lasts mouse input is swallowed.
 */
#include "orvo_guest/uikit/newui/text_push_button.h"
#include "orvo_guest/uikit/newui/image_prefix.h"

#include <QEvent>
#include <QPainter>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/nine_slice.h"

namespace UiKit {

// Works in device pixels: the source is rendered from a 68x32 size and the target is the widget's
// size times dpr. At dpr 1.5 a 148x32 widget gives a 222x48 target, a corner of 6, and a sample
// offset of 12 before Common::scaled().
QPixmap renderNineSlicePixmap(QWidget *widget, const QString &svgPath) {
    const double dpr = Common::getDevicePixelRatio(widget, true);
    const QPixmap source = Common::renderSvgToPixmap(dpr, QSize(68, 32), svgPath);
    NineSliceGeometry sliceGeometry;
    sliceGeometry.corner = 4 * dpr;
    sliceGeometry.sampleOffset = Common::scaled(static_cast<int>(8 * dpr));
    sliceGeometry.sampleThickness = Common::scaled(1);
    sliceGeometry.centreSample = Common::scaled(10);
    const NineSliceLayout layout =
        computeNineSlice(source.size(), QSizeF(widget->width() * dpr, widget->height() * dpr), sliceGeometry);
    return composeNineSlice(source, layout, dpr);
}

TextPushButton::TextPushButton(QWidget *parent) : QPushButton(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setFlat(true);
}

void TextPushButton::setButtonType(int type) {
    buttonType_ = type;
    // Replaces all four image paths, so a custom setImage() has to come after this call.
    // buttonType_ is 0 from the start, but the paths are filled only by a setter.
    setImage(type == 0 ? "uikit/ok_btn" : type == 1 ? "uikit/cancel_btn" : "", true);
}

void TextPushButton::setImage(const QString &name) {
    const QString base = kImagePrefix + name;
    normalImage_ = base + "_normal.svg";
    hoverImage_ = base + "_hover.svg";
    pressedImage_ = base + "_clicked.svg";
    disabledImage_ = base + "_disabled.svg";
    update();
}

void TextPushButton::setImage(const QString &name, bool) {
    setImage(name);
}

void TextPushButton::setButtonText(const QString &text) {
    style_.text = text;
}

void TextPushButton::setButtonEnabled(bool enabled) {
    // Callers repeat the state they want (each code the service repeats enables
    // the copy button again), and a paint renders the state's image anew: a
    // repeat keeps the hover look and repaints nothing.
    if (isButtonEnabled() == enabled && isEnabled() == enabled) {
        return;
    }
    // The widget's own flag and visualState_ change together here, because event() decides by
    // visualState_ alone.
    QWidget::setEnabled(enabled);
    visualState_ = enabled ? 0 : 3;
    update();
}

void TextPushButton::setTextStyle(const TextStyle &style) {
    // The style carries its own text, which replaces the one given to setButtonText().
    style_ = style;
    update();
}

QColor TextPushButton::textColor() const {
    // Keeps the array lookups below in range; a state outside 0 to 3 counts as normal.
    const int state = visualState_ >= 0 && visualState_ <= 3 ? visualState_ : 0;
    if (buttonType_ == 0) {
        return state < 2 ? QColor(255, 255, 255, 255) : QColor(255, 255, 255, 230);
    }
    if (buttonType_ == 1) {
        static const QColor cancel[] = {QColor(0, 0, 0, 230), QColor(0, 0, 0, 230), QColor(0, 0, 0, 179),
                                        QColor(0, 0, 0, 115)};
        return cancel[state];
    }
    // Built on each call, unlike the static cancel colours, because setTextStyle() can change the
    // style.
    const QColor custom[] = {style_.normalColor, style_.hoverColor, style_.pressedColor, style_.disabledColor};
    return custom[state];
}

QString TextPushButton::currentImagePath() const {
    switch (visualState_) {
    case 1:
        return hoverImage_;
    case 2:
        return pressedImage_;
    case 3:
        return disabledImage_;
    default:
        return normalImage_;
    }
}

bool TextPushButton::event(QEvent *e) {
    const QEvent::Type type = e->type();
    const bool mouse =
        type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick;
    if (visualState_ == 3) {
        if (mouse) {
            // Reported as handled, so the click does not travel on to the parent widget.
            return true;
        }
        return QPushButton::event(e);
    }
    switch (type) {
    case QEvent::MouseButtonPress:
        visualState_ = 2;
        break;
    case QEvent::MouseButtonRelease:
        visualState_ = 0;
        break;
    case QEvent::Enter:
        setCursor(Qt::ArrowCursor);
        visualState_ = 1;
        break;
    case QEvent::Leave:
        visualState_ = 0;
        break;
    default:
        return QPushButton::event(e);
    }
    update();
    // The base class still gets the event, because QPushButton does the click handling and emits
    // clicked().
    return QPushButton::event(e);
}

void TextPushButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(rect(), renderNineSlicePixmap(this, currentImagePath()));
    painter.setPen(textColor());
    QFont font = style_.font;
    // The style's pixelSize overrides whatever size its font carries.
    font.setPixelSize(style_.pixelSize);
    painter.setFont(font);
    const int h = QFontMetrics(font).height();
    // With a height of 32 and a font height of 19 the margin is 6, which leaves a text band 20
    // high. A 14 px font then has 19 - 14 = 5 extra pixels, more than 3, so the band moves up by
    // one.
    const int margin = (height() - h) / 2;
    QRect textRect = rect().adjusted(0, margin, 0, -margin);
    if (h - font.pixelSize() > 3) {
        textRect.translate(0, -1);
    }
    painter.drawText(textRect, Qt::AlignCenter, style_.text);
}

} // namespace UiKit
