#include "zq_lite/app/startup_warm_up.h"

#include <algorithm>

#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include "base/log/log.h"

QList<QImage> readIconImages(const QString &path) {
    // As QIcon reads an .ico: one image per size, the deepest original where a
    // file holds a size twice.
    const auto originalDepth = [](const QImage &image) {
        return image.text(QStringLiteral("_q_icoOrigDepth")).toInt();
    };
    QList<QImage> images;
    QImageReader reader(path);
    for (bool more = true; more;) {
        const QImage image = reader.read();
        if (!image.size().isValid()) {
            break;
        }
        more = reader.jumpToNextImage();
        auto same = std::find_if(images.begin(), images.end(),
                                 [&image](const QImage &known) { return known.size() == image.size(); });
        if (same == images.end()) {
            images.append(image);
        } else if (originalDepth(image) > originalDepth(*same)) {
            *same = image;
        }
    }
    return images;
}

StartUpWarmUp::StartUpWarmUp(const QString &iconPath) : iconPath_(iconPath) {
    // Reading the icon loads the image plugins and decodes nine images.
    iconImages_ = std::async(std::launch::async, [path = iconPath_] { return readIconImages(path); });
    // The first text of the window would otherwise read the font configuration
    // and list every installed font on the GUI thread.
    fonts_ = std::async(std::launch::async, [] {
        try {
            QFontDatabase database;
            database.families();
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Global) << "font database warm-up failed: " << e.what();
        }
    });
}

StartUpWarmUp::~StartUpWarmUp() {
    if (iconImages_.valid()) {
        iconImages_.wait();
    }
    if (fonts_.valid()) {
        fonts_.wait();
    }
}

QIcon StartUpWarmUp::takeIcon() {
    const QList<QImage> images = iconImages_.valid() ? iconImages_.get() : readIconImages(iconPath_);
    QIcon icon;
    for (const QImage &image : images) {
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}
