/*
 * Places the children of a notice's title bar at fixed coordinates, without a layout, and passes
 * the close button's click on as sigCloseWindow. The widget closes nothing itself; whoever owns
 * the notice acts on the signal.
 */
#include "zq_lite/notifycenter/notifytitlewidget.h"

#include <QLabel>

#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace NotifyCenter {

NotifyTitleWidget::NotifyTitleWidget(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(364, 44);
    auto *logo = new UiKit::Svglabel(this);
    logo->setObjectName(QStringLiteral("logoLabel"));
    logo->setFixedSize(18, 18);
    logo->move(16, 13);
    logo->setImage(QStringLiteral("ic_simple_log"), false, QMargins());
    auto *name = new QLabel(QStringLiteral("KelvoraOrvo远程 精简版"), this);
    name->setObjectName(QStringLiteral("nameLabel"));
    name->setStyleSheet(QStringLiteral("font: 12px \"Microsoft YaHei UI\";color: rgba(0, 0, 0, 0.9);"));
    name->setGeometry(40, 8, 220, 28);
    close_ = new UiKit::SvgPushButton(this);
    close_->setObjectName(QStringLiteral("closeButton"));
    close_->setFixedSize(24, 24);
    // Centred by hand in the 364 by 44 bar: 10 + 24 + 10 = 44, with 364 - 328 - 24 = 12 pixels
    // left at the right.
    close_->move(328, 10);
    close_->setImage(QStringLiteral("notifycenter/notify_close"), true);
    connect(close_, &UiKit::SvgPushButton::btnClicked, this, &NotifyTitleWidget::sigCloseWindow);
}

} // namespace NotifyCenter
