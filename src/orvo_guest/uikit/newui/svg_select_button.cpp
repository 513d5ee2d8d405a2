/*
 * Implements two buttons that a left press selects and that emit btnClicked when it does. One
 * swaps files in a child QSvgWidget; the other paints a rounded background chosen by mouse state
 * and one image chosen by index. In both, event() ignores hover changes while selected_ is set,
 * and deselectLater() clears the flag from a timer and picks the look that fits the cursor's
 * place.
 */
#include "orvo_guest/uikit/newui/svg_select_button.h"
#include "orvo_guest/uikit/newui/image_prefix.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgWidget>
#include <QTimer>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/tool_tip.h"

namespace UiKit {

namespace {
constexpr int kDeselectDelayMs = 10;

// Call it only for mouse button events, since the cast is unchecked.
bool isLeftPress(QEvent *e) {
    return static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton;
}
} // namespace

SvgSelectButton::SvgSelectButton(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void SvgSelectButton::setPaths(const QString &name) {
    const QString base = kImagePrefix + name;
    normalImage_ = base + "_normal.svg";
    hoverImage_ = base + "_hover.svg";
    pressedImage_ = base + "_clicked.svg";
    disabledImage_ = base + "_disabled.svg";
}

void SvgSelectButton::load(const QString &path) {
    // Before setImage() there is no child, so loading does nothing and shown_ stays as it was.
    if (svg_) {
        svg_->load(path);
        shown_ = path;
    }
}

// The enabled argument chooses only the picture. Whether the button reacts to the mouse is
// enabled_, which setButtonEnabled() alone changes.
void SvgSelectButton::setImage(const QString &name, bool enabled) {
    setPaths(name);
    // The child and its layout are made once; later calls just swap the paths and the picture.
    if (svg_ == nullptr) {
        svg_ = new QSvgWidget(this);
        // The child only draws: the button itself takes every mouse event.
        svg_->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(svg_);
    }
    load(enabled ? normalImage_ : disabledImage_);
}

void SvgSelectButton::changeImage(const QString &name, bool enabled, bool selected) {
    if (svg_ == nullptr) {
        return; // nothing to show the image in before setImage
    }
    setPaths(name);
    // Selected wins over enabled: true for selected with false for enabled still shows the pressed
    // image. The picture alone changes here, not selected_ or enabled_.
    load(selected ? pressedImage_ : enabled ? normalImage_ : disabledImage_);
    update();
}

void SvgSelectButton::setButtonEnabled(bool enabled) {
    // A repeat leaves the current hover or pressed picture alone. As enabled_ starts true, a first
    // call with true also does nothing.
    if (enabled == enabled_) {
        return;
    }
    enabled_ = enabled;
    load(enabled ? normalImage_ : disabledImage_);
}

void SvgSelectButton::deselectLater() {
    // The delay matters when a btnClicked slot deselects the button that is emitting. Clearing
    // selected_ at once would be undone, because event() flips it right after the signal; the
    // timer fires when control is back in the event loop.
    QTimer::singleShot(kDeselectDelayMs, this, [this] {
        selected_ = false;
        // Enter and Leave were ignored during the selection, so the cursor itself has to be asked
        // which look is right.
        load(Common::isCursorInWidget(this) ? hoverImage_ : normalImage_);
    });
}

bool SvgSelectButton::event(QEvent *e) {
    if (!enabled_) {
        return QWidget::event(e);
    }
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (!isLeftPress(e)) {
            return QWidget::event(e);
        }
        if (!selected_) {
            load(pressedImage_);
            emit btnClicked();
        }
        // Flipped after the signal, so a directly connected slot still reads isSelected() as
        // false. A press on a selected button only clears the flag and emits nothing.
        selected_ = !selected_;
        return true;
    case QEvent::Enter:
        if (selected_) {
            return QWidget::event(e);
        }
        load(hoverImage_);
        if (!toolTipText_.isEmpty()) {
            ToolTip::showText(mapToGlobal(rect().topLeft()), width(), toolTipText_);
        }
        return true;
    case QEvent::Leave:
        // Comes before the selected_ test: the tip may have been shown on Enter and the button
        // selected since then.
        ToolTip::hideText();
        if (selected_) {
            return QWidget::event(e);
        }
        load(normalImage_);
        return true;
    default:
        return QWidget::event(e);
    }
}

SvgSelectChangeButton::SvgSelectChangeButton(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void SvgSelectChangeButton::setImages(const QStringList &names) {
    for (const QString &name : names) {
        // Names are appended, so indexes into images from an earlier call keep their meaning.
        images_ << kImagePrefix + name + ".svg";
    }
}

void SvgSelectChangeButton::setImageIndex(int index) {
    imageIndex_ = index;
    update();
}

void SvgSelectChangeButton::deselectLater() {
    QTimer::singleShot(kDeselectDelayMs, this, [this] {
        selected_ = false;
        mouseState_ = Common::isCursorInWidget(this) ? 1 : 0;
        update();
    });
}

QColor SvgSelectChangeButton::backgroundColor(int mouseState) {
    switch (mouseState) {
    case 0:
    case 3:
        // States 0 and 3 share an opaque grey. Hover and pressed are black at alpha 51 and 64 of
        // 255, about 20% and 25%, so what lies behind shows through.
        return QColor(215, 220, 224, 255);
    case 1:
        return QColor(0, 0, 0, 51);
    case 2:
        return QColor(0, 0, 0, 64);
    default:
        return QColor();
    }
}

bool SvgSelectChangeButton::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (!isLeftPress(e)) {
            return QWidget::event(e);
        }
        if (!selected_) {
            mouseState_ = 2;
            update();
            emit btnClicked();
        }
        selected_ = !selected_;
        return true;
    case QEvent::Enter:
    case QEvent::Leave:
        if (selected_) {
            return QWidget::event(e);
        }
        mouseState_ = e->type() == QEvent::Enter ? 1 : 0;
        update();
        return true;
    default:
        return QWidget::event(e);
    }
}

void SvgSelectChangeButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(backgroundColor(mouseState_), Qt::SolidPattern));
    const qreal r = Common::scaled(6);
    painter.drawRoundedRect(rect(), r, r, Qt::AbsoluteSize);
    // The index is the owner's: one outside the list shows no image.
    if (imageIndex_ >= 0 && imageIndex_ < images_.size()) {
        painter.drawPixmap(rect(), Common::renderSvgForWidget(this, size(), images_[imageIndex_]));
    }
}

} // namespace UiKit
