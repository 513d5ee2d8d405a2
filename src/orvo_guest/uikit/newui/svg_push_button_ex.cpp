/*
 * Draws a flat button from one of four SVG files and emits btnClicked from raw mouse events.
 * event() records hover and press, asks for a repaint and then hands the event on to QPushButton;
 * paintEvent() lets currentImagePath() pick the file for that state. The text variant paints the
 * same image first and then its text, coloured by the same state.
 */
#include "orvo_guest/uikit/newui/svg_push_button_ex.h"
#include "orvo_guest/uikit/newui/image_prefix.h"

#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>

namespace UiKit {

SvgPushButtonEx::SvgPushButtonEx(QWidget *parent) : QPushButton(parent) {
    setFlat(true);
}

void SvgPushButtonEx::setImage(const QString &name) {
    const QString base = kImagePrefix + name;
    normalImage_ = base + "_normal.svg";
    hoverImage_ = base + "_hover.svg";
    clickedImage_ = base + "_clicked.svg";
    disabledImage_ = base + "_disabled.svg";
    update();
}

void SvgPushButtonEx::setImage(const QString &name, bool) {
    setImage(name);
}

QString SvgPushButtonEx::currentImagePath() const {
    // Asked of the widget itself and asked first, so disabling wins over a hover or press still
    // recorded in hover_ and state_.
    if (!isEnabled()) {
        return disabledImage_;
    }
    if (state_ == 2) {
        return clickedImage_;
    }
    return hover_ ? hoverImage_ : normalImage_;
}

bool SvgPushButtonEx::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        state_ = 2;
        update();
        break;
    case QEvent::MouseButtonRelease: {
        // hover_ is kept apart from state_: after a release inside the button state_ is 0, yet the
        // hover image comes back.
        state_ = 0;
        update();
        // Only a left release inside an enabled button is a click.
        auto *me = static_cast<QMouseEvent *>(e);
        if (isEnabled() && me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            emit btnClicked();
        }
        break;
    }
    case QEvent::Enter:
        hover_ = true;
        setCursor(Qt::ArrowCursor);
        state_ = 1;
        update();
        break;
    case QEvent::Leave:
        hover_ = false;
        state_ = 0;
        update();
        break;
    default:
        break;
    }
    return QPushButton::event(e);
}

void SvgPushButtonEx::paintEvent(QPaintEvent *e) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QString path = currentImagePath();
    // Read as an image only to learn the file's own size, so the drawing is not stretched to the
    // button. This relies on Qt's SVG image format plugin.
    QRect target(QPoint(0, 0), QImage(path).size());
    target.moveCenter(e->rect().center());
    QSvgRenderer renderer(path);
    renderer.render(&painter, target);
}

SvgPushTextButton::SvgPushTextButton(QWidget *parent) : SvgPushButtonEx(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void SvgPushTextButton::setTextInfo(const ButtonTextInfo &info) {
    textInfo_ = info;
    update();
}

QColor SvgPushTextButton::textColor() const {
    if (!isEnabled()) {
        return textInfo_.disabledColor;
    }
    switch (mouseState()) {
    case 0:
        return textInfo_.normalColor;
    case 1:
        return textInfo_.hoverColor;
    default:
        return textInfo_.pressedColor;
    }
}

void SvgPushTextButton::paintEvent(QPaintEvent *e) {
    // The base call must finish first: the text lies over the image, and two painters cannot be
    // active on one widget at once.
    SvgPushButtonEx::paintEvent(e);
    QPainter painter(this);
    painter.setPen(textColor());
    painter.setFont(textInfo_.font);
    painter.drawText(rect(), textInfo_.alignment, textInfo_.text);
}

} // namespace UiKit
