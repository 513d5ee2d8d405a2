/*
 * Builds a bubble pixmap from five vertical slices of one artwork image. setContentWidth does the
 * work: it fixes the widget size, cuts and stretches the slices in device pixels and stores the
 * result in bubble_, which paintEvent only draws. Until a first accepted width there is no bubble
 * and nothing is painted. The two free functions don't depend on the widget and keep a flag on a
 * QObject.
 */
#include "orvo_guest/uikit/trianglemessagewidget.h"

#include <utility>

#include <QImage>
#include <QPainter>
#include <QVariant>

#include "orvo_guest/common/help.h"

namespace UiKit {

namespace {
const char kVisibleProperty[] = "visibleProperty";
}

bool readVisibleProperty(QObject *object, bool *hasValue) {
    const QVariant value = object ? object->property(kVisibleProperty) : QVariant();
    if (hasValue) {
        *hasValue = value.isValid();
    }
    return value.isValid() && value.toBool();
}

void writeVisibleProperty(QObject *object, bool visible) {
    if (object) {
        object->setProperty(kVisibleProperty, QVariant(visible));
    }
}

TriangleMessageWidget::TriangleMessageWidget(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void TriangleMessageWidget::setContentWidth(int width) {
    if (width <= 40) {
        return;
    }
    // Where scaled() returns its argument, the caps and the pointer take 18 + 18 + 20 = 56 px,
    // which is the 40 subtracted here plus the 16 added to totalWidth. Width 200 gives strips of
    // 80 and 80; width 201 gives 80 and 81, the right one taking the odd pixel.
    const int left = (width - 40) / 2;
    const int right = width - left - 40;
    const int totalWidth = width + 2 * 8;
    setFixedSize(totalWidth, 71);

    const int d = Common::getDevicePixelRatioInt(this);
    const int lw = left * d;
    const int rw = right * d;
    const int tw = totalWidth * d;
    const int th = 71 * d;
    const int cap = Common::scaled(18) * d;
    const int pointerX = Common::scaled(78) * d;
    const int rightSampleX = Common::scaled(98) * d;
    const int rightCapX = Common::scaled(158) * d;
    const int pointerWidth = Common::scaled(20) * d;

    const QPixmap source(d == 1 ? ":/OrvoGuest/resource/images/network_message_menu.png"
                                : ":/OrvoGuest/resource/images/network_message_menu@2x.png");
    const int sh = source.height();
    const QPixmap leftCap = source.copy(0, 0, cap, sh);
    const QPixmap leftStrip =
        source.copy(cap, 0, 1, sh).scaled(lw, sh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QPixmap pointer = source.copy(pointerX, 0, pointerWidth, sh);
    const QPixmap rightStrip =
        source.copy(rightSampleX, 0, 1, sh).scaled(rw, sh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QPixmap rightCap = source.copy(rightCapX, 0, cap, sh);

    QImage image(tw, th, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        // A new QImage holds uninitialised pixels. Source mode overwrites them, while SourceOver
        // with a transparent colour would leave them as they are.
        painter.fillRect(image.rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // Missing artwork gives null pieces, which draw nothing.
        int x = 0;
        for (const auto &piece :
             {std::make_pair(&leftCap, cap), std::make_pair(&leftStrip, lw), std::make_pair(&pointer, pointerWidth),
              std::make_pair(&rightStrip, rw), std::make_pair(&rightCap, cap)}) {
            // Width 41 gives a left strip of 0 px, which is skipped here. x advances even past a
            // skipped slice, so the later ones keep their places.
            if (!piece.first->isNull() && piece.second > 0) {
                painter.drawPixmap(QRect(x, 0, piece.second, th), *piece.first);
            }
            x += piece.second;
        }
    }
    bubble_ = QPixmap::fromImage(image);
    // At d = 2 the 432 x 142 image of a 200 px content is drawn as 216 x 71, the widget's fixed
    // size.
    bubble_.setDevicePixelRatio(d);
    update();
}

void TriangleMessageWidget::paintEvent(QPaintEvent *) {
    if (bubble_.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(0, 0, bubble_);
}

} // namespace UiKit
