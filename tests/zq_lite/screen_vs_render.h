#pragma once

// What a window shows on screen against what it would draw afresh. A region
// the window system still holds from an earlier, partial repaint shows up as
// pixels that differ from a full render of the same widgets.
//
//   EXPECT_EQ(stalePixels(&window).count, 0) << describe(stalePixels(&window));

#include <QCoreApplication>
#include <QImage>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QWidget>

namespace quillon::test {

struct StalePixels {
    int count = 0;
    QRect bounds; // window coordinates
};

inline QImage comparable(const QPixmap &pixmap, const QSize &size) {
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied).scaled(size);
}

// A few levels of tolerance absorb rounding between the two paint paths; a
// missing dim layer over white differs by about 77 per channel.
inline StalePixels stalePixels(QWidget *window, int tolerance = 12) {
    StalePixels result;
    // A repaint the window asked for and the event loop has not run yet (a
    // timer that fired just before) is not stale: it is run first, as the
    // loop would next. A partial repaint that leaves a region out still shows.
    QCoreApplication::sendPostedEvents();
    const QSize size = window->size();
    const QImage shown = comparable(window->screen()->grabWindow(window->winId()), size);
    const QImage fresh = comparable(window->grab(), size);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const QRgb a = shown.pixel(x, y);
            const QRgb b = fresh.pixel(x, y);
            const int diff = qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
            if (diff > tolerance) {
                ++result.count;
                result.bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return result;
}

inline QString describe(const StalePixels &stale) {
    return QString("%1 stale pixels in %2,%3 %4x%5")
        .arg(stale.count)
        .arg(stale.bounds.x())
        .arg(stale.bounds.y())
        .arg(stale.bounds.width())
        .arg(stale.bounds.height());
}

} // namespace quillon::test
