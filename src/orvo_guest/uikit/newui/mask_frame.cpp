/*
 * Both overlays share one paint routine and one centring function and differ in where their size
 * comes from. A card needs its final size before centerChild, because the position is computed
 * once and later resizing does not update it. The static count follows construction and
 * destruction, so a hidden mask still counts as an instance.
 */
#include "orvo_guest/uikit/newui/mask_frame.h"

#include <algorithm>

#include <QPainter>

#include "orvo_guest/common/help.h"

namespace UiKit {

namespace {
void paintMask(QWidget *widget) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(34, 34, 34, 153));
    painter.drawRect(widget->rect());
}
} // namespace

QPoint centredChildPosition(const QSize &ownSize, const QSize &childSize) {
    // A 400 x 300 card on 1100 x 704 goes to (350, 202). A card larger than the mask starts at 0,
    // keeping its top-left corner in view.
    return QPoint(std::max(0, (ownSize.width() - childSize.width()) / 2),
                  std::max(0, (ownSize.height() - childSize.height()) / 2));
}

int MaskFrame::instanceCount = 0;

MaskFrame::MaskFrame(QWidget *parent) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(Common::scaled(1100), Common::scaled(704));
    ++instanceCount;
}

MaskFrame::~MaskFrame() {
    --instanceCount;
}

bool MaskFrame::hasInstance() {
    return instanceCount > 0;
}

void MaskFrame::centerChild(QWidget *child) {
    if (child) {
        child->move(centredChildPosition(size(), child->size()));
    }
}

void MaskFrame::paintEvent(QPaintEvent *) {
    paintMask(this);
}

MaskFrameEx::MaskFrameEx(QWidget *parent) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    if (parent) {
        setFixedSize(parent->size());
    }
}

void MaskFrameEx::centerChild(QWidget *child) {
    if (child) {
        child->move(centredChildPosition(size(), child->size()));
    }
}

void MaskFrameEx::paintEvent(QPaintEvent *) {
    paintMask(this);
}

} // namespace UiKit
