#include "orvo_guest/uikit/newui/svg_icon_check_box.h"

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace UiKit {

SvgIconCheckBox::SvgIconCheckBox(QWidget *parent) : QCheckBox(parent) {
    font_ = QFont("Microsoft YaHei UI");
    font_.setPixelSize(12);
    font_.setWeight(50);
    setMouseTracking(true);
}

void SvgIconCheckBox::setIcons(const QString &checkedIcon, const QString &uncheckedIcon) {
    checkedIcon_ = checkedIcon;
    uncheckedIcon_ = uncheckedIcon;
    update();
}

QString SvgIconCheckBox::currentIcon() const {
    return isChecked() || isDown() ? checkedIcon_ : uncheckedIcon_;
}

QSize SvgIconCheckBox::sizeHint() const {
    const QFontMetrics metrics(font_);
    return QSize(spacing_ + iconSize_ + metrics.horizontalAdvance(text()), std::max(iconSize_, metrics.height()));
}

void SvgIconCheckBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    const QRect iconRect(0, ((height() - iconSize_) / 4) * 2, iconSize_, iconSize_);
    const double dpr = devicePixelRatioF();
    const int side = std::max(1, static_cast<int>(std::lround(iconSize_ * dpr)));
    QImage icon(side, side, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    {
        QSvgRenderer renderer(currentIcon());
        QPainter iconPainter(&icon);
        renderer.render(&iconPainter);
    }
    icon.setDevicePixelRatio(dpr);
    painter.drawImage(iconRect.topLeft(), icon);
    painter.setFont(font_);
    painter.setPen(isEnabled() ? textColor_ : disabledTextColor_);
    const int left = iconRect.right() + spacing_ + 1;
    painter.drawText(QRect(left, 0, std::max(0, width() - left), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace UiKit
