/*
 * Describes the desktop's screens and finds the one a window is on, from Qt's screen list unless
 * another source has been installed. The Qt source gives a window's place as a position in
 * QGuiApplication::screens(), the list devices() also walks, so the number indexes its result.
 * windowDisplayMode() relies on that match: it asks one source for the position, then for the
 * list, and copies the entry.
 */
#include "platform/displays.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QVariant>
#include <QWindow>

namespace platform {

namespace {

class ScreenSource : public DisplaySource {
public:
    std::vector<DisplayDevice> devices() override {
        std::vector<DisplayDevice> out;
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            return out;
        }
        const QScreen *primary = QGuiApplication::primaryScreen();
        for (const QScreen *screen : QGuiApplication::screens()) {
            DisplayDevice d;
            const QString name = screen->model().isEmpty() ? screen->name() : screen->model();
            d.description =
                std::u16string(reinterpret_cast<const char16_t *>(name.utf16()), static_cast<size_t>(name.size()));
            d.attachedToDesktop = true;
            d.primary = screen == primary;
            d.modeAvailable = true;
            // Rounded to whole hertz, so 59.94 becomes 60; a negative rate becomes 0.
            d.frequency = static_cast<uint32_t>(std::lround(std::max<qreal>(0, screen->refreshRate())));
            const QRect g = screen->geometry();
            const qreal ratio = screen->devicePixelRatio();
            // geometry() is sized in device-independent pixels; the ratio turns it into physical
            // ones, so 1536 x 864 at 1.25 gives 1920 x 1080.
            d.width = static_cast<int>(std::lround(g.width() * ratio));
            d.height = static_cast<int>(std::lround(g.height() * ratio));
            out.push_back(std::move(d));
        }
        return out;
    }

    // GUI thread: QScreen and the window objects live there.
    int displayOfWindow(NativeWindow window) override {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()) || !isWindowAlive(window)) {
            return -1;
        }
        const QList<QScreen *> screens = QGuiApplication::screens();
        QScreen *screen = screenOf(static_cast<QObject *>(window));
        // No screen comes back for a widget whose centre lies on none, or for an object that is
        // neither window nor widget. With no screens at all, indexOf() below gives -1.
        if (screen == nullptr) {
            screen = QGuiApplication::primaryScreen();
        }
        return screens.indexOf(screen);
    }

private:
    static QScreen *screenOf(QObject *object) {
        if (auto *window = qobject_cast<QWindow *>(object)) {
            return window->screen();
        }
        if (!object->isWidgetType()) {
            return nullptr;
        }
        // The layer does not link the widget library: a widget's place on the
        // desktop is read from its outermost widget, whose geometry is global.
        QObject *top = object;
        while (top->parent() != nullptr && top->parent()->isWidgetType()) {
            top = top->parent();
        }
        const QRect geometry = top->property("geometry").toRect();
        return QGuiApplication::screenAt(geometry.center());
    }
};

ScreenSource g_screens;
std::atomic<DisplaySource *> g_displayOverride{nullptr};

} // namespace

DisplaySource &displays() {
    // Loaded once, so the null test and the dereference use the same pointer even if another
    // thread swaps the source.
    DisplaySource *s = g_displayOverride.load();
    return s ? *s : g_screens;
}

void setDisplaySource(DisplaySource *source) {
    g_displayOverride.store(source);
}

bool windowDisplayMode(NativeWindow window, DisplayDevice &out) {
    DisplaySource &source = displays();
    const int index = source.displayOfWindow(window);
    if (index < 0) {
        return false;
    }
    const std::vector<DisplayDevice> list = source.devices();
    // The screens may change between the two calls, so the position is checked against the list
    // just read.
    if (static_cast<size_t>(index) >= list.size() || !list[static_cast<size_t>(index)].modeAvailable) {
        return false;
    }
    out = list[static_cast<size_t>(index)];
    return true;
}

} // namespace platform
