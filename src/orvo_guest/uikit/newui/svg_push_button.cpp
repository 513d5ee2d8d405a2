#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/newui/image_prefix.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSvgWidget>

#include "orvo_guest/uikit/newui/tool_tip.h"

namespace UiKit {

SvgPushButton::SvgPushButton(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void SvgPushButton::setPaths(const QString &name) {
    const QString base = kImagePrefix + name;
    normalImage_ = base + "_normal.svg";
    hoverImage_ = base + "_hover.svg";
    pressedImage_ = base + "_clicked.svg";
    disabledImage_ = base + "_disabled.svg";
}

void SvgPushButton::load(const QString &path) {
    if (svg_) {
        svg_->load(path);
        shown_ = path;
    }
}

void SvgPushButton::setImage(const QString &name, bool enabled) {
    setPaths(name);
    svg_ = new QSvgWidget(this);
    // The child only draws: the button itself takes every mouse event.
    svg_->setAttribute(Qt::WA_TransparentForMouseEvents);
    load(enabled ? normalImage_ : disabledImage_);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(svg_);
}

void SvgPushButton::changeImage(const QString &name, bool enabled) {
    if (!svg_) {
        setImage(name, enabled);
        return;
    }
    setPaths(name);
    load(enabled ? normalImage_ : disabledImage_);
    update();
}

void SvgPushButton::setButtonEnabled(bool enabled) {
    if (enabled == enabled_) {
        return;
    }
    enabled_ = enabled;
    load(enabled ? normalImage_ : disabledImage_);
}

bool SvgPushButton::event(QEvent *e) {
    if (!enabled_) {
        return QWidget::event(e);
    }
    switch (e->type()) {
    case QEvent::MouseButtonPress: {
        ToolTip::hideText();
        auto *me = static_cast<QMouseEvent *>(e);
        if (me->button() != Qt::LeftButton) {
            return QWidget::event(e);
        }
        load(pressedImage_);
        if (clickOnPress_) {
            emit btnClicked();
        }
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *me = static_cast<QMouseEvent *>(e);
        // Only a left release inside a button that clicks on release is a click.
        if (me->button() == Qt::LeftButton && !clickOnPress_ && rect().contains(me->pos())) {
            load(hoverImage_);
            emit btnClicked();
            return true;
        }
        return QWidget::event(e);
    }
    case QEvent::Enter: {
        const bool hovered = !checkHoverRect_ || rect().contains(mapFromGlobal(QCursor::pos()));
        if (hovered) {
            load(hoverImage_);
            if (!toolTipText_.isEmpty()) {
                ToolTip::showText(mapToGlobal(rect().topLeft()), width(), toolTipText_);
            }
            emit sendHover(true);
            return false;
        }
        [[fallthrough]];
    }
    case QEvent::Leave:
        load(normalImage_);
        ToolTip::hideText();
        emit sendHover(false);
        return true;
    default:
        return QWidget::event(e);
    }
}

} // namespace UiKit
