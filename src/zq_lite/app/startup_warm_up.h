#pragma once

// Start-up work that the first window needs but that need not run on the GUI
// thread: begun on workers as soon as the application object exists, so that it
// overlaps what the GUI thread does before it builds the window.
//
//   StartUpWarmUp warmUp(":/icon.ico");   // right after the QApplication
//   ...                                   // the GUI thread's own start-up
//   app.setWindowIcon(warmUp.takeIcon()); // waits only for what is left
//
// Threading rule: construct, takeIcon and destroy on the GUI thread. The workers
// touch only thread-safe Qt classes (QImageReader, QImage, the font database,
// whose population is guarded by Qt itself); pixmaps are made on the GUI thread.
// The destructor waits for both workers.

#include <future>

#include <QIcon>
#include <QList>
#include <QString>

class QImage;

class StartUpWarmUp {
public:
    explicit StartUpWarmUp(const QString &iconPath);
    ~StartUpWarmUp();
    StartUpWarmUp(const StartUpWarmUp &) = delete;
    StartUpWarmUp &operator=(const StartUpWarmUp &) = delete;

    // The icon from every image of the file, as QIcon(iconPath) builds it; a
    // second call reads the file again on the calling thread.
    QIcon takeIcon();

private:
    QString iconPath_;
    std::future<QList<QImage>> iconImages_;
    std::future<void> fonts_;
};

// Every image of an icon file (an .ico holds several sizes), decoded in file order.
QList<QImage> readIconImages(const QString &path);
