/*
 * Lays out an icon beside one or two texts for a notice. initUi builds the children once;
 * updateContent later swaps the icon and texts in those that exist. The labels have a fixed width
 * and wrap, so longer texts add height, which is why both methods end with adjustSize.
 */
#include "zq_lite/notifycenter/notifymiddlewidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "orvo_guest/uikit/newui/svg_label.h"

namespace NotifyCenter {

NotifyMiddleWidget::NotifyMiddleWidget(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void NotifyMiddleWidget::initUi(const QString &iconName, const QString &mainText, const QString &secondText) {
    // An existing layout marks the widget as built, so a second call changes nothing, whatever its
    // arguments.
    if (layout()) {
        return;
    }
    auto *row = new QHBoxLayout();
    row->setSpacing(16);
    row->setContentsMargins(16, 2, 16, 2);

    auto *left = new QWidget(this);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setSpacing(0);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    icon_ = new UiKit::Svglabel(left);
    icon_->setFixedSize(48, 48);
    icon_->setImage(iconName, false, QMargins());
    leftLayout->addWidget(icon_);
    // The stretch keeps the icon at the top when the text beside it is taller.
    leftLayout->addStretch();
    row->addWidget(left);

    auto *right = new QWidget(this);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setSpacing(2);
    rightLayout->setContentsMargins(0, 4, 0, 0);
    // Names in these texts come from the peer: never read them as rich text.
    main_ = new QLabel(right);
    main_->setTextFormat(Qt::PlainText);
    main_->setFixedWidth(265);
    main_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    main_->setWordWrap(true);
    main_->setStyleSheet(
        QStringLiteral("font-size:14px;color:rgba(0, 0, 0, 0.9);font-family:Microsoft YaHei UI;font-weight:400;"));
    main_->setText(mainText);
    rightLayout->addWidget(main_);
    // Without a second text no label is created, so the first one stands alone with no extra
    // spacing below.
    if (!secondText.isEmpty()) {
        second_ = new QLabel(right);
        second_->setTextFormat(Qt::PlainText);
        second_->setFixedWidth(265);
        second_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        second_->setWordWrap(true);
        second_->setStyleSheet(QStringLiteral("font-size:14px;color:rgba(0, 0, 0, 0.6);font-family:Microsoft YaHei "
                                              "UI;font-weight:400;width:100%;"));
        second_->setText(secondText);
        rightLayout->addWidget(second_);
    }
    row->addWidget(right);
    row->addStretch();
    setLayout(row);
    adjustSize();
}

void NotifyMiddleWidget::updateContent(const QString &iconName, const QString &mainText, const QString &secondText) {
    if (icon_) {
        icon_->changeImage(iconName, QMargins());
    }
    if (main_) {
        main_->setText(mainText);
    }
    // If initUi got no second text there is no label, and a text passed here is not shown.
    if (second_) {
        second_->setText(secondText);
    }
    adjustSize();
}

} // namespace NotifyCenter
