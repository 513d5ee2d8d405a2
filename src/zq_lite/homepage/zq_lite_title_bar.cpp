#include "zq_lite/homepage/zq_lite_title_bar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>

#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "zq_lite/homepage/homepage_font.h"

ZqLiteTitleBar::ZqLiteTitleBar(QWidget *parent) : QWidget(parent) {
    initUi();
}

void ZqLiteTitleBar::initUi() {
    setFixedHeight(48);
    setObjectName("zqLiteTitleBar");
    setAttribute(Qt::WA_StyledBackground, true);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 0, 0);
    layout->setSpacing(0);

    iconLabel = new QLabel(this);
    iconLabel->setFixedSize(20, 20);
    iconLabel->setStyleSheet("background: transparent;");
    // The application's icon, once it has been read (the file holds nine sizes,
    // all decoded when it is read).
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) {
        icon = QIcon(":/zq_lite/icons/quillon_lite.ico");
    }
    iconLabel->setPixmap(icon.pixmap(20, 20));
    layout->addWidget(iconLabel);
    layout->addSpacing(8);

    titleLabel = new QLabel(QString::fromUtf8("KelvoraOrvo远程  精简版"), this);
    titleLabel->setFont(ZqLiteHomepage::yaHeiUi(12));
    titleLabel->setStyleSheet("color: #000000; background: transparent;");
    layout->addWidget(titleLabel);
    layout->addStretch();

    minButton = new UiKit::SvgPushButton(this);
    minButton->setFixedSize(48, 48);
    minButton->setToolTipText(QString::fromUtf8("最小化到托盘"));
    minButton->setImage("hometitle/min", true);
    layout->addWidget(minButton);

    closeButton = new UiKit::SvgPushButton(this);
    closeButton->setFixedSize(48, 48);
    closeButton->setToolTipText(QString::fromUtf8("关闭"));
    closeButton->setImage("hometitle/close", true);
    layout->addWidget(closeButton);

    connect(minButton, &UiKit::SvgPushButton::btnClicked, this, &ZqLiteTitleBar::minimizeClicked);
    connect(closeButton, &UiKit::SvgPushButton::btnClicked, this, &ZqLiteTitleBar::closeClicked);
}

void ZqLiteTitleBar::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        dragging = true;
        dragOffset = event->globalPos() - window()->frameGeometry().topLeft();
    }
    event->accept();
}

void ZqLiteTitleBar::mouseMoveEvent(QMouseEvent *event) {
    if (dragging && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPos() - dragOffset);
    }
    event->accept();
}

void ZqLiteTitleBar::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        dragging = false;
    }
    event->accept();
}
