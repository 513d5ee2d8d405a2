/*
 * Shows an arrow that makes a half turn between expanded and collapsed, and emits buttonClicked
 * for a left release over it. init builds the scene, the arrow and the animation and has to come
 * first; until then setExpanded just stores the state. A click does not turn the arrow by itself:
 * that takes a call to setExpanded or toggle.
 */
#include "orvo_guest/uikit/newui/circular_arrow_button.h"

#include <QEasingCurve>
#include <QGraphicsScene>
#include <QGraphicsSvgItem>
#include <QMouseEvent>
#include <QPropertyAnimation>

namespace UiKit {

CircularArrowButton::CircularArrowButton(QWidget *parent) : QGraphicsView(parent) {
    setContentsMargins(0, 0, 0, 0);
    setStyleSheet("background-color:transparent;");
    setRenderHint(QPainter::SmoothPixmapTransform);
    setWindowFlags(Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setFrameShape(QFrame::NoFrame);
}

void CircularArrowButton::init(const QString &name, bool expanded) {
    if (arrowItem_ != nullptr) {
        return; // built once; a second call would leak a scene and orphan the animation
    }
    arrowItem_ = new QGraphicsSvgItem(":/OrvoGuest/resource/images/devicelist/" + name);
    // setScene takes no ownership, so the view is made the scene's parent; the scene in turn owns
    // the arrow.
    auto *scene = new QGraphicsScene(this);
    scene->setBackgroundBrush(QBrush(Qt::transparent, Qt::SolidPattern));
    scene->addItem(arrowItem_);
    arrowItem_->setPos(0, 0);
    setScene(scene);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    resize(28, 28);
    // Items turn about their top-left corner by default, which would swing the arrow out of place.
    arrowItem_->setTransformOriginPoint(arrowItem_->boundingRect().center());
    rotationAnimation_ = new QPropertyAnimation(arrowItem_, "rotation", this);
    rotationAnimation_->setDuration(100);
    rotationAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    expanded_ = expanded ? 1 : 0;
    if (!expanded) {
        arrowItem_->setRotation(-180);
    }
}

void CircularArrowButton::setExpanded(int expanded) {
    expanded_ = expanded;
    if (rotationAnimation_ == nullptr) {
        return;
    }
    // Each call runs the full turn from a fixed angle: 1 goes from -180 to 0, any other value from
    // 0 to -180.
    rotationAnimation_->stop();
    if (expanded == 1) {
        rotationAnimation_->setStartValue(-180.0);
        rotationAnimation_->setEndValue(0.0);
    } else {
        rotationAnimation_->setStartValue(0.0);
        rotationAnimation_->setEndValue(-180.0);
    }
    rotationAnimation_->start();
}

void CircularArrowButton::toggle() {
    setExpanded(!expanded_);
}

void CircularArrowButton::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) {
        QGraphicsView::mouseReleaseEvent(e);
        return;
    }
    // Only a release over the arrow is a click; dragging off cancels it.
    if (isEnabled() && viewport()->rect().contains(e->pos())) {
        emit buttonClicked();
    }
}

} // namespace UiKit
