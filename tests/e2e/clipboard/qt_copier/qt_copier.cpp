// A Qt program of the desktop that copies: it puts its first argument on the
// clipboard as text (with "--file <path>", the file's UTF-8 text), writes
// "copied" and keeps the clipboard until its standard input reaches a line
// "quit" or its end.
#include <cstdio>
#include <string>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QString>

#include <unistd.h>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: qt_copier <text> | --file <path>\n");
        return 2;
    }
    if (std::string(argv[1]) == "--file") {
        QFile file(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "qt_copier: cannot read %s\n", argc > 2 ? argv[2] : "(no path)");
            return 2;
        }
        QGuiApplication::clipboard()->setText(QString::fromUtf8(file.readAll()));
    } else {
        QGuiApplication::clipboard()->setText(QString::fromUtf8(argv[1]));
    }
    std::printf("copied\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string line;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QGuiApplication::quit();
            return;
        }
        line.append(buffer, static_cast<size_t>(got));
        if (line.find("quit") != std::string::npos) {
            QGuiApplication::quit();
        }
    });
    return QGuiApplication::exec();
}
