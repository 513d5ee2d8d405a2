/*
 * Shows short texts in one frameless window shared by its callers. showText() creates the window
 * on first need, sets its text and size, places it above the anchor, and moves it below if it does
 * not fit on the screen there.
 */
#include "orvo_guest/uikit/newui/tool_tip.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace UiKit {

namespace {
// The window deletes itself when closed; QPointer then turns null, and instance() makes a new one.
QPointer<ToolTip> &sharedTip() {
    static QPointer<ToolTip> tip;
    return tip;
}
} // namespace

ToolTip::ToolTip(QWidget *parent) : QLabel(parent) {
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    content_ = new QLabel(this);
    // The style sheet selects by this name, so the two must match.
    content_->setObjectName("contentLabel");
    content_->setStyleSheet("#contentLabel {font-family: 'Microsoft YaHei UI';font-size: 12px;font-weight: 400;"
                            "line-height: 18px;background:rgba(255, 255, 255, 1);color: rgba(0, 0, 0, 0.9);"
                            "border: 1px solid rgba(0, 0, 0, 0.3);padding-left: 2px;padding-right: 2px;}");
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
}

ToolTip::~ToolTip() = default;

ToolTip *ToolTip::instance() {
    QPointer<ToolTip> &tip = sharedTip();
    if (!tip) {
        tip = new ToolTip(nullptr);
    }
    return tip;
}

ToolTip *ToolTip::existing() {
    return sharedTip();
}

void ToolTip::hideText() {
    // Hiding does not create a window when there is none.
    if (ToolTip *tip = sharedTip()) {
        tip->hide();
    }
}

void ToolTip::setTipText(const QString &text) {
    content_->setText(text);
    content_->adjustSize();
    adjustSize();
}

void ToolTip::showText(const QPoint &anchorTopLeft, int anchorSize, const QString &text) {
    ToolTip *w = instance();
    w->setTipText(text);
    w->adjustSize();
    // Centres the tip: x 100, size 40 and a tip 60 wide give 90.
    const int x = anchorTopLeft.x() + (anchorSize - w->width()) / 2;
    w->move(x, anchorTopLeft.y() - w->height() - 2);
    w->show();
    QScreen *screen = QGuiApplication::screenAt(w->geometry().center());
    if (screen && screen->availableGeometry().contains(w->geometry())) {
        return;
    }
    // anchorSize also serves as the anchor's height here: y 200 and size 40 give 242. A tip
    // centred outside every screen ends up here too.
    w->move(x, anchorTopLeft.y() + anchorSize + 2);
}

} // namespace UiKit
