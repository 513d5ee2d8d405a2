/*
 * The card is composed as a nine-part image: corners copied unchanged, thin strips stretched into
 * the four edges, and a white rectangle in the middle. All sizes are in device pixels, the logical
 * size times the ratio d, and the finished pixmap is tagged with d so that it paints at logical
 * size. paintEvent loads and composes it anew each time, so a resize needs no cache to be cleared.
 */
#include "orvo_guest/uikit/tinybackgroundframe.h"

#include <algorithm>

#include <QImage>
#include <QPainter>

#include "orvo_guest/common/help.h"

namespace UiKit {

TinyBackgroundFrame::TinyBackgroundFrame(QWidget *parent) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

void TinyBackgroundFrame::setContentSize(int width, int height) {
    // Only the size is set; the caller places the children inside the 16 px border.
    setFixedSize(width + 2 * 16, height + 2 * 16);
}

QPixmap TinyBackgroundFrame::backgroundPixmap() const {
    const int d = Common::getDevicePixelRatioInt(this);
    const int w = width() * d;
    const int h = height() * d;
    const int l = Common::scaled(26) * d;
    const int t = Common::scaled(24) * d;
    const int r = Common::scaled(26) * d;
    const int b = Common::scaled(28) * d;
    // The edge strips are cut at offset o, and s is their thickness before stretching.
    const int o = Common::scaled(26 * d);
    const int s = Common::scaled(1);

    const QPixmap source(d == 1 ? ":/OrvoGuest/resource/images/bk_frame_tiny.png"
                                : ":/OrvoGuest/resource/images/bk_frame_tiny@2x.png");
    const int sw = source.width();
    const int sh = source.height();
    // A widget narrower than its two side borders gets 0 here: 40 device pixels minus 26 and 26
    // would be -12. The edges and the middle then vanish and the corners overlap.
    const int hm = std::max(0, w - r - l);
    const int vm = std::max(0, h - b - t);
    const auto stretched = [](const QPixmap &piece, int pw, int ph) {
        return piece.isNull() || pw <= 0 || ph <= 0
                   ? QPixmap()
                   : piece.scaled(pw, ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    const QPixmap topEdge = stretched(source.copy(o, 0, s, t), hm, t);
    const QPixmap bottomEdge = stretched(source.copy(o, sh - b, s, b), hm, b);
    const QPixmap leftEdge = stretched(source.copy(0, o, l, s), l, vm);
    // l and r stand in for each other here and in some rectangles below, which works only while
    // both are scaled(26) * d. Give the sides different widths and each use needs checking.
    const QPixmap rightEdge = stretched(source.copy(sw - r, o, l, s), r, vm);

    // At least 1 x 1, since a QPainter cannot paint on a null image.
    QImage image(std::max(1, w), std::max(1, h), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // A new QImage holds uninitialised pixels. Source mode overwrites them with transparency,
        // whereas SourceOver would blend a transparent fill and change nothing.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(image.rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // If the picture cannot be loaded, the white middle is still drawn, without a shadow.
        if (!source.isNull()) {
            painter.drawPixmap(QRect(0, 0, l, t), source.copy(0, 0, l, t));
            painter.drawPixmap(QRect(l, 0, hm, t), topEdge);
            painter.drawPixmap(QRect(w - l, 0, l, t), source.copy(sw - l, 0, l, t));
            painter.drawPixmap(QRect(0, t, l, vm), leftEdge);
            painter.drawPixmap(QRect(w - r, t, l, vm), rightEdge);
            painter.drawPixmap(QRect(0, h - b, r, b), source.copy(0, sh - b, r, b));
            painter.drawPixmap(QRect(l, h - b, hm, b), bottomEdge);
            painter.drawPixmap(QRect(w - r, h - b, r, b), source.copy(sw - r, sh - b, r, b));
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRect(QRect(l, t, hm, vm));
    }
    QPixmap card = QPixmap::fromImage(image);
    // With d = 2, a pixmap 464 pixels wide is drawn 232 wide.
    card.setDevicePixelRatio(d);
    return card;
}

void TinyBackgroundFrame::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(0, 0, backgroundPixmap());
}

} // namespace UiKit
