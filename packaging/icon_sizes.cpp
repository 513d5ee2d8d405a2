// Writes the program's icon in the sizes of the desktop's icon theme, from the
// icon file the program shows in its own windows:
//
//   icon_sizes <icon file> <theme folder> <icon name>
//
// writes <theme folder>/<N>x<N>/apps/<icon name>.png for each theme size. A
// size the file holds is taken as drawn; the others are scaled down from the
// nearest larger image, so no size is blown up from a smaller one.
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: icon_sizes <icon file> <theme folder> <icon name>\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    std::vector<QImage> images;
    do {
        QImage image = reader.read();
        if (!image.isNull()) {
            images.push_back(image.convertToFormat(QImage::Format_ARGB32));
        }
    } while (reader.jumpToNextImage());
    if (images.empty()) {
        std::fprintf(stderr, "icon_sizes: no image in %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QImage *best = nullptr;
        for (const QImage &image : images) {
            const int side = qMax(image.width(), image.height());
            const int bestSide = best ? qMax(best->width(), best->height()) : 0;
            // The smallest image at least as large, else the largest of all.
            if (!best || (side >= size && (bestSide < size || side < bestSide)) ||
                (bestSide < size && side > bestSide)) {
                best = &image;
            }
        }
        const QImage out = best->size() == QSize(size, size)
                               ? *best
                               : best->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const QString folder = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        const QString file = folder + "/" + QString::fromLocal8Bit(argv[3]) + ".png";
        if (!QDir().mkpath(folder) || !out.save(file, "PNG")) {
            std::fprintf(stderr, "icon_sizes: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
