// A Qt program of the desktop that drags files, as a person drags them out of
// a file manager: its window at (40, 40) starts a drag of "text/uri-list" when
// the pointer is pressed on it, and the pointer is moved by the X server's
// input synthesis (XTest), so the drag runs the whole XDND exchange with
// whatever window lies under the pointer. Driven by lines on its standard
// input, each answered by a line on its standard output:
//
//   drag <uri> ...  bring its own window up, press on it and start dragging
//                   these URIs (percent-encoded, so that any byte of a name
//                   survives) -> "dragging"; when the drag ends -> "dropped
//                   <action>" (0: refused or nowhere); "not on top" when its
//                   window did not come up over the others within 30 s
//   move <x> <y>    the pointer goes there in steps -> "moved"; when the target
//                   under the pointer comes to accept the drag -> "accepted",
//                   when it no longer does -> "turned down"
//   jump <x> <y>    the pointer goes there at once, over no window on the
//                   way -> "moved"
//   release         the button goes up -> "released"
//   click <x> <y>   a left click there -> "clicked"
//   windows         the viewable top-level windows -> "window <id> <x> <y> <w> <h>"
//                   lines, then "end"
//   shot <path>     a PNG of the whole screen -> "shot" (or "shot failed")
//   quit            (or the end of the input) ends the program
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

namespace {

Display *g_display = nullptr;

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void pointerAt(int x, int y) {
    XTestFakeMotionEvent(g_display, -1, x, y, CurrentTime);
    XFlush(g_display);
}

void button(bool down) {
    XTestFakeButtonEvent(g_display, 1, down ? True : False, CurrentTime);
    XFlush(g_display);
}

QPoint pointer() {
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    return {rootX, rootY};
}

// Steps a person's hand would make: a drag target hears of the pointer on
// its way in, not only where it ends.
void moveTo(int x, int y) {
    const QPoint from = pointer();
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i) {
        pointerAt(from.x() + (x - from.x()) * i / kSteps, from.y() + (y - from.y()) * i / kSteps);
    }
}

// The viewable top-level window that holds the point, topmost first: the
// one a press there reaches (there is no window manager to reparent them).
Window topWindowAt(const QPoint &point) {
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    XSync(g_display, False);
    if (XQueryTree(g_display, DefaultRootWindow(g_display), &root, &parent, &children, &count)) {
        for (unsigned int i = count; i > 0 && !found; --i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(g_display, children[i - 1], &a) && a.map_state == IsViewable &&
                QRect(a.x, a.y, a.width, a.height).contains(point)) {
                found = children[i - 1];
            }
        }
        XFree(children);
    }
    return found;
}

void listWindows() {
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(g_display, DefaultRootWindow(g_display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(g_display, children[i], &attributes) && attributes.map_state == IsViewable) {
                say("window " + std::to_string(children[i]) + " " + std::to_string(attributes.x) + " " +
                    std::to_string(attributes.y) + " " + std::to_string(attributes.width) + " " +
                    std::to_string(attributes.height));
            }
        }
        XFree(children);
    }
    say("end");
}

class Source : public QWidget {
public:
    QByteArray pending; // the uri-list of the next press

protected:
    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() != Qt::LeftButton || pending.isEmpty()) {
            return;
        }
        auto *mime = new QMimeData;
        mime->setData(QStringLiteral("text/uri-list"), pending);
        pending.clear();
        auto *drag = new QDrag(this);
        drag->setMimeData(mime);
        bool accepted = false;
        QObject::connect(drag, &QDrag::actionChanged, drag, [&accepted](Qt::DropAction action) {
            if ((action != Qt::IgnoreAction) != accepted) {
                accepted = !accepted;
                say(accepted ? "accepted" : "turned down");
            }
        });
        say("dragging");
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        say("dropped " + std::to_string(static_cast<int>(action)));
        // Qt deletes the drag itself once the target has had its data.
    }
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    g_display = XOpenDisplay(nullptr);
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!g_display || !XTestQueryExtension(g_display, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "drag_source: no X display with XTest\n");
        return 2;
    }
    Source source;
    source.setWindowFlags(Qt::FramelessWindowHint);
    source.setGeometry(40, 40, 120, 80);
    source.setStyleSheet(QStringLiteral("background: #3a7bd5;"));
    source.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string buffered;
    auto run = [&](const std::string &line) {
        std::vector<std::string> words;
        size_t at = 0;
        while (at < line.size()) {
            const size_t end = line.find(' ', at);
            words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        if (words.empty()) {
            return;
        }
        const std::string &verb = words[0];
        if (verb == "drag" && words.size() > 1) {
            source.pending.clear();
            for (size_t i = 1; i < words.size(); ++i) {
                source.pending += QByteArray::fromStdString(words[i]) + "\r\n";
            }
            // The press must reach this window. It may not be mapped yet (the
            // show goes out on Qt's connection, the press on this one), and
            // the program under test maps and raises its main window, which
            // covers the whole screen, when its login comes back, which on a
            // busy machine may be after this window came up. A hand first
            // brings the file manager's window up, then presses on it. The
            // window is mapped and raised on this connection and flushed at
            // once: Qt's own connection writes a request out only when
            // something else makes it flush.
            const auto raise = [&source] {
                XMapRaised(g_display, static_cast<Window>(source.winId()));
                XSync(g_display, False);
            };
            raise();
            const QPoint centre = source.geometry().center();
            QElapsedTimer waited;
            waited.start();
            auto *poll = new QTimer(&source);
            QObject::connect(poll, &QTimer::timeout, [&source, poll, waited, centre, raise] {
                if (topWindowAt(centre) != static_cast<Window>(source.winId())) {
                    if (waited.elapsed() < 30000) {
                        raise();
                        return;
                    }
                    say("not on top");
                } else {
                    moveTo(centre.x(), centre.y());
                    button(true);
                }
                poll->stop();
                poll->deleteLater();
            });
            poll->start(20);
        } else if (verb == "move" && words.size() == 3) {
            moveTo(std::stoi(words[1]), std::stoi(words[2]));
            say("moved");
        } else if (verb == "jump" && words.size() == 3) {
            pointerAt(std::stoi(words[1]), std::stoi(words[2]));
            say("moved");
        } else if (verb == "release") {
            button(false);
            say("released");
        } else if (verb == "click" && words.size() == 3) {
            moveTo(std::stoi(words[1]), std::stoi(words[2]));
            button(true);
            button(false);
            say("clicked");
        } else if (verb == "windows") {
            listWindows();
        } else if (verb == "shot" && words.size() == 2) {
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            say(screen.save(QString::fromStdString(words[1]), "PNG") ? "shot" : "shot failed");
        } else if (verb == "quit") {
            QApplication::quit();
        } else {
            say("unknown " + line);
        }
    };
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        buffered.append(chunk, static_cast<size_t>(got));
        for (size_t end = buffered.find('\n'); end != std::string::npos; end = buffered.find('\n')) {
            const std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            run(line);
        }
    });
    const int code = QApplication::exec();
    XCloseDisplay(g_display);
    return code;
}
