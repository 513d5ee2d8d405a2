// A Qt program of the desktop that copies: it puts its first argument on the
// clipboard as text, writes "copied" and keeps the clipboard until its
// standard input reaches a line "quit" or its end.
#include <cstdio>
#include <string>

#include <QClipboard>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QString>

#include <unistd.h>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: qt_copier <text>\n");
        return 2;
    }
    QGuiApplication::clipboard()->setText(QString::fromUtf8(argv[1]));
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
