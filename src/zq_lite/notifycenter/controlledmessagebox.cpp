/*
 * Builds a fixed-width notice from a title, a middle and a bottom widget, and fills the last two
 * according to the notice's subtype. The connected form has one button; pressing it emits
 * sigDisconnectRequested with the stored minorName and then asks for the window to be closed.
 * NotifyBoxFrame creates the box, passes the request on and sizes its own window from this widget,
 * so the size must be final when the constructor returns.
 */
#include "zq_lite/notifycenter/controlledmessagebox.h"

#include <QCoreApplication>
#include <QVBoxLayout>

#include "zq_lite/notifycenter/notifybottomwidget.h"
#include "zq_lite/notifycenter/notifymiddlewidget.h"
#include "zq_lite/notifycenter/notifytitlewidget.h"

namespace NotifyCenter {

ControlledMessageBox::ControlledMessageBox(const NotifyBoxInfo &info, QWidget *parent)
    : NotifyContentBase(parent), info_(info) {
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("ControlledMessageBoxClass"));
    }
    resize(364, 162);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout_ = new QVBoxLayout(this);
    layout_->setObjectName(QStringLiteral("verticalLayout"));
    layout_->setSpacing(0);
    layout_->setContentsMargins(0, 0, 0, 0);
    title_ = new NotifyTitleWidget(this);
    title_->setObjectName(QStringLiteral("titleWidget"));
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    title_->setMinimumHeight(44);
    title_->setMaximumHeight(44);
    middle_ = new NotifyMiddleWidget(this);
    middle_->setObjectName(QStringLiteral("middleWidget"));
    bottom_ = new NotifyBottomWidget(this);
    bottom_->setObjectName(QStringLiteral("bottomWidget"));
    bottom_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bottom_->setMinimumHeight(20);
    bottom_->setMaximumHeight(65);
    layout_->addWidget(title_);
    layout_->addWidget(middle_);
    layout_->addWidget(bottom_);
    setWindowTitle(QCoreApplication::translate("ControlledMessageBoxClass", "ControlledMessageBox"));

    if (info.notifyBoxSubType == kSubControlledConnected) {
        middle_->initUi(QStringLiteral("notifycenter/remote_assist_connect"),
                        QStringLiteral("%1 正在远程协助您的设备").arg(info.marjorName), QString());
        bottom_->initUi(QStringList{QStringLiteral("断开远控")}, false, 59);
    } else if (info.notifyBoxSubType == kSubControlledDisconnected) {
        middle_->initUi(QStringLiteral("notifycenter/remote_assist_disconnect"),
                        QStringLiteral("%1 已断开远程协助").arg(info.marjorName), QString());
        // An empty list creates no buttons and makes the bottom row 20 px high instead of 65, so
        // this form never emits sigOkBtnClicked.
        bottom_->initUi(QStringList(), false, 59);
    }
    connect(bottom_, &NotifyBottomWidget::sigOkBtnClicked, this, &ControlledMessageBox::onDisconnectBtnClicked);
    connect(title_, &NotifyTitleWidget::sigCloseWindow, this, &ControlledMessageBox::closeWindow);
    setFixedWidth(364);
    // bottom_->initUi() fixes the height of the bottom row, so the box can take its final height
    // only after it.
    adjustSize();
}

bool ControlledMessageBox::isSameNotify(const NotifyBoxInfo &info) {
    // NotifyBoxFrame::isSameNotify() has already matched the notice type, so subtype and name are
    // enough here.
    return info.notifyBoxSubType == info_.notifyBoxSubType && info.marjorName == info_.marjorName;
}

void ControlledMessageBox::onDisconnectBtnClicked() {
    // The request goes first, so the id is handed over before anything reacts to the close signal.
    emit sigDisconnectRequested(info_.minorName);
    emit sigCloseWindow();
}

void ControlledMessageBox::onCloseWindowClicked() {
    emit sigCloseWindow();
}

} // namespace NotifyCenter
