/*
 * Emits customLinkHovered() for presses and entry inside linkRect_ and for each leave, then hands
 * the event to QLabel so that its own link handling still runs. Until setLinkRect() is called the
 * rectangle contains no point, so only leaving is reported.
 */
#include "orvo_guest/uikit/customlinklabel.h"

#include <QEnterEvent>
#include <QMouseEvent>

namespace UiKit {

CustomLinkLabel::CustomLinkLabel(QWidget *parent) : QLabel(parent) {}

bool CustomLinkLabel::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (linkRect_.contains(static_cast<QMouseEvent *>(e)->pos())) {
            emit customLinkHovered("Press");
        }
        break;
    case QEvent::Enter:
        if (linkRect_.contains(static_cast<QEnterEvent *>(e)->pos())) {
            emit customLinkHovered("Enter");
        }
        break;
    case QEvent::Leave:
        emit customLinkHovered(QString());
        break;
    default:
        break;
    }
    return QLabel::event(e);
}

void CustomLinkLabel::paintEvent(QPaintEvent *e) {
    QLabel::paintEvent(e);
}

} // namespace UiKit
