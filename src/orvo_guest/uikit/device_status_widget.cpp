/*
 * Keeps a dot, a text and a background colour in step with one status number. setStatus() takes
 * the first two from kLooks and requests a repaint, in which paintEvent() asks backgroundColor()
 * for the fill. The constructor creates both child widgets before it calls setStatus(1), which
 * uses them.
 */
#include "orvo_guest/uikit/device_status_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSvgWidget>

#include "orvo_guest/common/url_config.h"
#include "xbase/string_table.h"

namespace UiKit {

namespace {

// textKey is a string table key, not the text shown. It is looked up at each setStatus() call, so
// a badge keeps its text until the next one.
struct StatusLook {
    const char *icon;
    const char16_t *textKey;
};

// Index = status; statuses 0, 4 and 5 all mean connected.
const StatusLook kLooks[] = {
    {"ic_status_connected.svg", u"device_status_connected"}, {"ic_status_online.svg", u"device_status_online"},
    {"ic_status_occupied.svg", u"device_status_occupied"},   {"ic_status_offline.svg", u"device_status_offline"},
    {"ic_status_connected.svg", u"device_status_connected"}, {"ic_status_connected.svg", u"device_status_connected"},
};

} // namespace

DeviceStatusWidget::DeviceStatusWidget(QWidget *parent) : QWidget(parent) {
    setFixedHeight(28);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(9, 0, 9, 0);
    layout->setSpacing(7);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignCenter);
    dot_ = new QSvgWidget(this);
    dot_->setFixedSize(10, 10);
    layout->addWidget(dot_);
    textLabel_ = new QLabel(this);
    textLabel_->setAlignment(Qt::AlignLeft | Qt::AlignCenter);
    textLabel_->setStyleSheet("color:white;");
    QFont font = Common::getDefaultFont();
    font.setPixelSize(12);
    textLabel_->setFont(font);
    layout->addWidget(textLabel_);
    setStatus(1);
}

void DeviceStatusWidget::setStatus(int status) {
    status_ = status;
    // The range matches the six entries of kLooks, so a new status needs both changed together.
    if (status >= 0 && status <= 5) {
        dotImage_ = QStringLiteral(":/OrvoGuest/resource/images/") + kLooks[status].icon;
        dot_->load(dotImage_);
        textLabel_->setText(QString::fromStdU16String(StringTable::getString(kLooks[status].textKey)));
    }
    update();
    // The width follows the new text: 9 + 10 + 7 + label + 9, so a 40 px label gives 75.
    adjustSize();
}

QColor DeviceStatusWidget::backgroundColor() const {
    return QColor(status_ == 3 ? "#606266" : "#040B18");
}

void DeviceStatusWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColor());
    // A radius of 14 is half the fixed height of 28, which makes the ends half circles.
    painter.drawRoundedRect(rect(), 14, 14, Qt::AbsoluteSize);
    painter.restore();
}

} // namespace UiKit
