#pragma once

// Pictures of kit widgets for the picture tests: shows the widget, grabs it and
// says whether it painted anything. With QUILLON_SCREENSHOT_DIR set (under
// xvfb-run with the xcb platform) the picture is saved there as <name>.png, on
// a grey backdrop, for a look.

#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

namespace quillon::test {

inline bool kitPicture(QWidget *widget, const char *name) {
    widget->show();
    QApplication::processEvents();
    const QImage shot = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    bool painted = false;
    for (int y = 0; y < shot.height() && !painted; ++y) {
        for (int x = 0; x < shot.width() && !painted; ++x) {
            painted = qAlpha(shot.pixel(x, y)) != 0;
        }
    }
    if (const char *dir = std::getenv("QUILLON_SCREENSHOT_DIR")) {
        QImage backdrop(shot.size(), QImage::Format_ARGB32);
        backdrop.fill(QColor(0x9A, 0xA0, 0xA8));
        QPainter(&backdrop).drawImage(0, 0, shot);
        backdrop.save(QDir(dir).filePath(QString(name) + ".png"));
    }
    return painted;
}

} // namespace quillon::test
