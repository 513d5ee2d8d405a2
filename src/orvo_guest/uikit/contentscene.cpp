/*
 * Slides the direct children of a widget up or down around an anchor, one request at a time.
 * doMoveAnimation() queues a request while running_ is set; otherwise runMove() finds or creates
 * the anchor, adjusts the distance, changes the scene's height and moves the children. Each way
 * out of runMove() leads to onAnimationFinished(), directly or through the group's finished
 * signal, and that either starts the next request or clears running_. A return without it would
 * leave later requests waiting in the queue.
 */
#include "orvo_guest/uikit/contentscene.h"

#include <algorithm>

#include <QPropertyAnimation>
#include <QVariant>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/animationanchorwidget.h"

namespace UiKit {

namespace {
// Dynamic property that carries autoDelete on the anchor, since the request itself is gone when
// the slide ends.
const char kAutoDeleteProperty[] = "autoDeleteProperty";
}

ContentScene::ContentScene(QWidget *parent) : QWidget(parent) {}

ContentScene::~ContentScene() {
    stopAnimation();
}

QWidget *ContentScene::findAnchor(const QString &name) const {
    auto *found = findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    // A block marked for deletion may still be a child, as deleteLater() is deferred. It counts as
    // missing here, so a new block with the same name can be made.
    if (auto *block = dynamic_cast<AnimationAnchorWidget *>(found); block && block->isDeleteWhenHidden()) {
        return nullptr;
    }
    return found;
}

void ContentScene::resizeBy(int distance) {
    // A removal larger than what is left must not ask for a negative height.
    setFixedSize(width(), std::max(0, height() + distance));
}

void ContentScene::doMoveAnimation(const MoveAnimationInfo &info) {
    doMoveAnimation(info, false);
}

void ContentScene::doMoveAnimation(const MoveAnimationInfo &info, bool fromQueue) {
    LOG_INFO(LogModule::Global) << "doMoveAnimation, objectName: " << info.objectName
                                << ", distance: " << info.distance;
    if (!fromQueue && running_) {
        LOG_INFO(LogModule::Global) << "AnimationGroup is running, buffer. objectName: " << info.objectName;
        animationQueue_.append(QueuedMove{info, info.anchorWidget, info.excludedWidget});
        return;
    }
    runMove(info, false);
}

void ContentScene::runMove(const MoveAnimationInfo &request, bool anchorGone) {
    // Set before the creator is called, so a request made from inside it is queued.
    running_ = true;
    MoveAnimationInfo info = request;

    QWidget *found = nullptr;
    if (info.anchorWidget) {
        found = info.anchorWidget;
    } else if (!anchorGone) {
        LOG_INFO(LogModule::Global) << "Anchor Widget is null";
        // For a block found or created here, the distance is an extra on top of its height: with a
        // 40 px block, 0 becomes 40 on insertion and -40 on removal, and -8 becomes -48. Zero
        // means insertion only when createIfMissing is set.
        if (info.distance >= 0 && info.createIfMissing) {
            LOG_INFO(LogModule::Global) << "Distance is positive, create objectName: " << info.objectName;
            if (QWidget *existing = findAnchor(info.objectName)) {
                LOG_INFO(LogModule::Global) << "Anchor Widget is exist, objectName: " << existing->objectName();
                auto *block = dynamic_cast<AnimationAnchorWidget *>(existing);
                if (block && block->isUnique()) {
                    LOG_INFO(LogModule::Global)
                        << "Anchor Widget is unique, No need create. objectName: " << existing->objectName();
                    onAnimationFinished();
                    return;
                }
            }
            if (info.creator) {
                found = info.creator();
                if (found) {
                    info.distance += found->height();
                }
            }
        } else {
            LOG_INFO(LogModule::Global) << "Distance is negative, need remove, objectName:" << info.objectName;
            found = findAnchor(info.objectName);
            if (found) {
                info.distance -= found->height();
            }
        }
    }
    anchor_ = found;
    if (!anchor_) {
        LOG_INFO(LogModule::Global) << "Anchor Widget is null, error. ObjectName: " << info.objectName;
        onAnimationFinished();
        return;
    }

    const QList<QWidget *> children = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    if (children.isEmpty()) {
        LOG_INFO(LogModule::Global) << "Widget list is empty";
        onAnimationFinished();
        return;
    }
    anchor_->setProperty(kAutoDeleteProperty, info.autoDelete);

    auto *group = new QParallelAnimationGroup();
    animationGroup_ = group;
    // Queued, so the next move starts from the event loop and not inside the group's own finish.
    connect(group, &QAbstractAnimation::finished, this, &ContentScene::onAnimationFinished, Qt::QueuedConnection);

    QList<QWidget *> moved;
    // The anchor's y is the dividing line, so a creator has to place its block before returning
    // it.
    const int anchorY = anchor_->y();
    for (QWidget *child : children) {
        if (child->y() < anchorY || child == anchor_ || child == info.excludedWidget) {
            continue;
        }
        auto *animation = new QPropertyAnimation(child, "pos", child);
        animation->setStartValue(child->pos());
        // Nothing slides above the top edge of the scene.
        animation->setEndValue(QPoint(child->x(), std::max(0, child->y() + info.distance)));
        animation->setDuration(info.duration);
        animation->setEasingCurve(QEasingCurve::OutQuart);
        group->addAnimation(animation);
        moved.append(child);
    }

    // Applied before the slide starts: a removed block disappears at once and the rest then close
    // the gap.
    if (info.changeVisibility) {
        anchor_->setVisible(info.distance > 0);
    }
    if (info.autoDelete && info.distance < 0) {
        LOG_INFO(LogModule::Global) << "Delete when hidden, objectName: " << info.objectName;
        if (auto *block = dynamic_cast<AnimationAnchorWidget *>(anchor_.data())) {
            block->setDeleteWhenHidden(true);
        }
    }

    if (group->animationCount() > 0) {
        if (info.duration != 0) {
            LOG_INFO(LogModule::Global) << "Start animation, objectName: " << info.objectName;
            // The scene takes its final height at once; only the children are animated.
            resizeBy(info.distance);
            group->start(QAbstractAnimation::DeleteWhenStopped);
            return;
        }
        LOG_INFO(LogModule::Global) << "Duration is 0, no animation" << info.objectName;
        for (QWidget *child : moved) {
            child->move(child->x(), std::max(0, child->y() + info.distance));
        }
    } else {
        LOG_INFO(LogModule::Global) << "No need move, objectName: " << info.objectName;
    }
    // The group was never started, so DeleteWhenStopped cannot free it and finished will not
    // arrive. Both are done by hand here, and the height changes even if no child had to move.
    disconnect(group, nullptr, this, nullptr);
    group->deleteLater();
    resizeBy(info.distance);
    onAnimationFinished();
}

void ContentScene::moveWidget(QWidget *anchorWidget, bool autoDelete, int distance, int duration, bool changeVisibility,
                              QWidget *excludedWidget) {
    if (distance == 0 || duration < 0 || !anchorWidget || anchorWidget->objectName().isEmpty()) {
        return;
    }
    MoveAnimationInfo info;
    info.objectName = anchorWidget->objectName();
    info.autoDelete = autoDelete;
    info.distance = distance;
    info.duration = duration;
    info.changeVisibility = changeVisibility;
    info.excludedWidget = excludedWidget;
    info.createIfMissing = distance > 0;
    // With the anchor given, runMove() uses the distance as it is and does not add or subtract the
    // widget's height.
    info.anchorWidget = anchorWidget;
    doMoveAnimation(info);
}

void ContentScene::stopAnimation() {
    if (animationGroup_) {
        // Disconnected first, so that stopping the group cannot move on to the next request.
        disconnect(animationGroup_, &QAbstractAnimation::finished, this, &ContentScene::onAnimationFinished);
        animationGroup_->stop();
        animationGroup_->deleteLater();
    }
    running_ = false;
    animationQueue_.clear();
}

void ContentScene::onAnimationFinished() {
    if (anchor_) {
        LOG_INFO(LogModule::Global) << "Animation finished, objectName: " << anchor_->objectName();
        // The property reflects the latest move of this anchor, as runMove() rewrites it each
        // time.
        if (anchor_->property(kAutoDeleteProperty).toBool() && !AnimationAnchorWidget::getVisibleProperty(anchor_)) {
            anchor_->deleteLater();
        }
        anchor_ = nullptr;
    }
    if (animationQueue_.isEmpty()) {
        LOG_INFO(LogModule::Global) << "AnimationQueue is empty, end";
        running_ = false;
        return;
    }
    LOG_INFO(LogModule::Global) << "AnimationQueue is not empty, dequeue";
    QueuedMove next = animationQueue_.takeFirst();
    // A widget named by a waiting request may have gone meanwhile.
    const bool anchorGone = next.info.anchorWidget && !next.anchor;
    // With the pointer now null, anchorGone keeps runMove() from treating this as a lookup by
    // name, which could pick another block.
    next.info.anchorWidget = next.anchor;
    if (next.info.excludedWidget && !next.excluded) {
        next.info.excludedWidget = nullptr;
    }
    LOG_INFO(LogModule::Global) << "doMoveAnimation, objectName: " << next.info.objectName
                                << ", distance: " << next.info.distance;
    // A request that ends without a slide calls back into this method directly, so a run of them
    // is handled in nested calls.
    runMove(next.info, anchorGone);
}

} // namespace UiKit
