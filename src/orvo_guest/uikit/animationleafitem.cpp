/*
 * Paints a list entry and runs the two-part strip move between the old and the new one. A
 * left-button release reaches clickItem(), which takes the manager's busy lock and then starts the
 * animation or reports its end directly. doLeafAnimation() drives both entries through their
 * stripLength property, and stripRect() combines that length with animState_ and direction_. The
 * queued finished signal then flips selected_ on both, so currentItem() must still name the old
 * entry when the move starts.
 */
#include "orvo_guest/uikit/animationleafitem.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QTimer>

#include "orvo_guest/common/help.h"

namespace UiKit {

namespace {
// Milliseconds for one half, shared by all lists: a full move takes 100 + 100 = 200, well inside
// the default lock of 450.
int stripDuration = 100;
}

AnimationLeafItem::AnimationLeafItem(QWidget *parent) : AnimationAnchorWidget(parent) {
    setObjectName("AnimationLeafItem");
    setFixedHeight(itemHeight);
}

void AnimationLeafItem::setSelected(bool selected) {
    selected_ = selected;
    update();
}

void AnimationLeafItem::setStripLength(int length) {
    stripLength_ = length;
    update();
}

int AnimationLeafItem::lockDuration() const {
    if (duration_ != 0) {
        return duration_;
    }
    return animationEnabled_ ? 450 : 200;
}

void AnimationLeafItem::selectWithoutAnimation() {
    selected_ = true;
    // stripRect() returns an empty rectangle for state 0, so the selected flag alone would show no
    // strip.
    animState_ = 1;
    update();
}

void AnimationLeafItem::click() {
    clickItem();
}

bool AnimationLeafItem::clickItem() {
    if (selected_ && !reselectable_) {
        return false;
    }
    if (!manager_ || manager_->isBusy()) {
        return false;
    }
    // The lock lives in the manager, so it also holds off clicks on the list's other entries.
    manager_->setBusy(true);
    LeafAnimationManager *manager = manager_;
    // The entry is the timer's context: a list torn down meanwhile is not touched.
    QTimer::singleShot(lockDuration(), this, [manager] { manager->setBusy(false); });
    if (animationEnabled_ && !selected_) {
        startAnimation();
    } else {
        // With animation off, or on a reselect, the end is reported at once; selected_ is not
        // changed here.
        emit sigAnimationEnd();
    }
    return true;
}

void AnimationLeafItem::startAnimation() {
    if ((!selected_ || reselectable_) && manager_) {
        emit sigAnimationStart();
        manager_->doLeafAnimation(this);
    }
}

// The incoming entry gets its strip only when the group reaches that entry's own half; a change to
// the outgoing half has another target and is ignored.
void AnimationLeafItem::onAnimationChanged(QAbstractAnimation *current) {
    auto *property = qobject_cast<QPropertyAnimation *>(current);
    if (property && property->targetObject() == this) {
        animState_ = 1;
    }
}

void AnimationLeafItem::onAnimationFinished() {
    // Both entries of a move get this call: the old one goes from true to false, the new one from
    // false to true, and only the latter reports the end.
    selected_ = !selected_;
    update();
    if (selected_) {
        emit sigAnimationEnd();
    }
}

void AnimationLeafItem::setMouseStatus(int status) {
    mouseStatus_ = status;
    emit sigStatusChanged(static_cast<WindowMouseStatus>(status));
    update();
}

bool AnimationLeafItem::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::Leave:
        setMouseStatus(MouseNormal);
        break;
    case QEvent::Enter:
        setMouseStatus(MouseHover);
        break;
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
            setMouseStatus(MousePressed);
        }
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
            setMouseStatus(MouseHover);
            clickItem();
        }
        break;
    // Qt delivers a double click as press, release, double-click, release, so the last release
    // still runs clickItem().
    case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
            emit sigDbClicked();
        }
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

// The resting strip is 16 px high at y 10, centred in 36. Moving down (direction 1), the old strip
// keeps its top at 10 while its height grows from 16 to 26; the new one starts at y 0 with height
// 26 and ends at y 10 with height 16, its bottom edge fixed at 26. Direction 0 mirrors this.
QRect AnimationLeafItem::stripRect() const {
    if (animState_ != 1 && animState_ != 2) {
        return QRect();
    }
    const int travelling = std::max(0, 10 - stripLength_);
    const bool fromTop = (animState_ == 1) == (direction_ == 1);
    return QRect(4, fromTop ? travelling : 10, 4, 16 + stripLength_);
}

void AnimationLeafItem::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    int alpha = 0;
    switch (mouseStatus_) {
    case MouseHover:
        alpha = selected_ ? 10 : 15;
        break;
    case MousePressed:
        alpha = selected_ ? 8 : 7;
        break;
    default:
        alpha = selected_ ? 15 : 0;
        break;
    }
    painter.setBrush(QColor(0, 0, 0, alpha));
    const int radius = Common::scaled(4);
    painter.drawRoundedRect(rect().adjusted(4, 0, -4, 0), radius, radius);

    const QRect strip = stripRect();
    if (strip.isEmpty()) {
        return;
    }
    // An outgoing strip that has reached its full length has left the entry.
    const bool gone = animState_ == 2 && stripLength_ >= maxStripLength;
    painter.setBrush(gone ? QColor(Qt::transparent) : QColor(58, 123, 252, 255));
    painter.drawRoundedRect(strip, 2, 2);
}

void LeafAnimationManager::setStripDurationForTesting(int ms) {
    stripDuration = ms;
}

void LeafAnimationManager::doLeafAnimation(AnimationLeafItem *item) {
    if (!item) {
        return;
    }
    QPointer<AnimationLeafItem> old = currentItem();
    if (old) {
        auto *group = new QSequentialAnimationGroup();
        QObject::connect(group, &QAbstractAnimation::finished, old.data(), &AnimationLeafItem::onAnimationFinished,
                         Qt::QueuedConnection);
        QObject::connect(group, &QAbstractAnimation::finished, item, &AnimationLeafItem::onAnimationFinished,
                         Qt::QueuedConnection);
        QObject::connect(group, &QSequentialAnimationGroup::currentAnimationChanged, item,
                         &AnimationLeafItem::onAnimationChanged);
        // Global coordinates compare entries even when their parents differ; 1 means the new one
        // lies lower.
        const int d = old->mapToGlobal(QPoint(0, 0)).y() < item->mapToGlobal(QPoint(0, 0)).y() ? 1 : 0;
        old->setAnimState(2);
        old->setDirection(d);
        item->setDirection(d);

        auto *out = new QPropertyAnimation(old.data(), "stripLength", old.data());
        out->setDuration(stripDuration);
        out->setStartValue(0);
        out->setEndValue(AnimationLeafItem::maxStripLength);
        out->setEasingCurve(QEasingCurve::InQuad);
        auto *in = new QPropertyAnimation(item, "stripLength", item);
        in->setDuration(stripDuration);
        in->setStartValue(AnimationLeafItem::maxStripLength);
        in->setEndValue(0);
        in->setEasingCurve(QEasingCurve::OutQuad);
        group->addAnimation(out);
        group->addAnimation(in);
        group->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    // Without an old entry there is only the second half, and the strip comes in from the top.
    item->setAnimState(1);
    item->setDirection(1);
    auto *in = new QPropertyAnimation(item, "stripLength", item);
    in->setDuration(stripDuration);
    in->setStartValue(10);
    in->setEndValue(0);
    in->setEasingCurve(QEasingCurve::OutQuad);
    QObject::connect(in, &QAbstractAnimation::finished, item, &AnimationLeafItem::onAnimationFinished,
                     Qt::QueuedConnection);
    in->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace UiKit
