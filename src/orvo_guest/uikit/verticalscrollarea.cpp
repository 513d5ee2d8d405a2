/*
 * Shows and hides the vertical bar by switching the scroll bar policy between off and as needed.
 * enterEvent cancels a pending hide and allows the bar, leaveEvent starts hideTimer_, and
 * onTimerOut turns the bar off unless pinned_ is set. The look comes from one style sheet template
 * that scrollBarStyle fills in.
 */
#include "orvo_guest/uikit/verticalscrollarea.h"

#include <QScrollBar>
#include <QTimer>
#include <QVariant>

namespace UiKit {

namespace {
// %1 is the bar's margin, %2 the handle's width under the cursor and %3 that handle's own margin;
// scrollBarStyle supplies them in this order.
const char kBarTemplate[] =
    "QScrollBar:vertical{margin:%1;background:transparent;width:10px;border-radius:3px;padding:0px 0px 0px 0px;}"
    "QScrollBar:vertical:hover{background:rgba(252,252,252,217);}"
    "QScrollBar::handle:vertical{width:2px;background:rgba(0,0,0,115);margin:0px 4px 0px 4px;border-radius:1px;"
    "min-height:50px;}"
    "QScrollBar::handle:vertical:hover{background:rgba(0,0,0,115);width:%2;border-radius:3px;%3}"
    "QScrollBar::add-line:vertical{border:none;}QScrollBar::sub-line:vertical{border:none;}"
    "QScrollBar::add-page:vertical{background:transparent;}QScrollBar::sub-page:vertical{background:transparent;}";
const int kHideAfterMs = 3000;
} // namespace

QString VerticalScrollArea::scrollBarStyle(bool compactBar, int top, int bottom) {
    // For (false, 10, 10) the bar margin is 10px 2px 10px 2px and the hovered handle is 10px wide
    // with no margin. A compact bar gets 10px 0px 10px 0px and a 6px handle with 2px on either
    // side.
    const QString side = compactBar ? "0px" : "2px";
    const QString margin = QString("%1px %2 %3px %4").arg(top).arg(side).arg(bottom).arg(side);
    return QString(kBarTemplate)
        .arg(margin, compactBar ? "6px" : "10px", compactBar ? "margin:0px 2px 0px 2px;" : "margin:0px 0px 0px 0px;");
}

VerticalScrollArea::VerticalScrollArea(bool compactBar, QWidget *parent)
    : QScrollArea(parent), compactBar_(compactBar) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWidgetResizable(false);
    initStyle(compactBar);
    hideTimer_ = new QTimer(this);
    hideTimer_->setInterval(kHideAfterMs);
    connect(hideTimer_, &QTimer::timeout, this, &VerticalScrollArea::onTimerOut);
    setProperty("customScrollArea", true);
}

VerticalScrollArea::~VerticalScrollArea() {
    if (hideTimer_->isActive()) {
        hideTimer_->stop();
    }
}

// Switches the bar off and puts its margins back to 10, so it belongs before pinScrollBar and
// setScrollBarMargins.
void VerticalScrollArea::initStyle(bool compactBar) {
    compactBar_ = compactBar;
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    viewport()->setStyleSheet("background-color:transparent; margin:0px 0px 0px 0px;");
    verticalScrollBar()->setStyleSheet(scrollBarStyle(compactBar, 10, 10));
}

void VerticalScrollArea::setContentWidget(QWidget *widget) {
    // QScrollArea owns the widget it is given and deletes the one it replaces, so pointers to an
    // earlier content widget become invalid here.
    contentWidget_ = widget;
    setWidget(widget);
}

void VerticalScrollArea::setScrollBarMargins(int top, int bottom) {
    verticalScrollBar()->setStyleSheet(scrollBarStyle(compactBar_, top, bottom));
}

void VerticalScrollArea::pinScrollBar() {
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pinned_ = true;
}

void VerticalScrollArea::enterEvent(QEvent *e) {
    if (hideTimer_->isActive()) {
        hideTimer_->stop();
    }
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QWidget::enterEvent(e);
}

void VerticalScrollArea::leaveEvent(QEvent *e) {
    if (hideTimer_->isActive()) {
        hideTimer_->stop();
    }
    hideTimer_->start();
    QWidget::leaveEvent(e);
}

void VerticalScrollArea::onTimerOut() {
    // A QTimer repeats by default; stopping it here makes one leave lead to one hide.
    hideTimer_->stop();
    if (!pinned_) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
}

} // namespace UiKit
