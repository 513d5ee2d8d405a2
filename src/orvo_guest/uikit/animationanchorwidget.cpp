/*
 * Records the visibility requested for a widget beside its real state and answers later queries
 * from that record, with isVisible() as the logged fallback.
 */
#include "orvo_guest/uikit/animationanchorwidget.h"

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/trianglemessagewidget.h"

namespace UiKit {

AnimationAnchorWidget::AnimationAnchorWidget(QWidget *parent) : QWidget(parent) {}

void AnimationAnchorWidget::setVisible(bool visible) {
    QWidget::setVisible(visible);
    // isVisible() also turns false when a parent is hidden, so the request itself is recorded
    // separately.
    writeVisibleProperty(this, visible);
}

bool AnimationAnchorWidget::getVisibleProperty(QObject *object) {
    bool hasValue = false;
    const bool value = readVisibleProperty(object, &hasValue);
    if (hasValue) {
        return value;
    }
    LOG_INFO(LogModule::Global) << "AnimationAnchorWidget::getVisibleProperty, bHasValue is false. Object name:"
                                << (object ? object->objectName() : QString());
    // A null or non-widget object yields false.
    auto *widget = qobject_cast<QWidget *>(object);
    return widget && widget->isVisible();
}

} // namespace UiKit
