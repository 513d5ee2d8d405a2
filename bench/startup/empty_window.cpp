// The anchor of the start-up figure: an empty Qt widgets program that shows a
// 680x480 window, built and started the way the lite program is.

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    QWidget window;
    window.resize(680, 480);
    window.show();
    return app.exec();
}
