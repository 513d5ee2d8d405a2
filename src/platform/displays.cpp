#include "platform/displays.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <QGuiApplication>
#include <QScreen>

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
            d.frequency = static_cast<uint32_t>(std::lround(std::max<qreal>(0, screen->refreshRate())));
            const QRect g = screen->geometry();
            const qreal ratio = screen->devicePixelRatio();
            d.width = static_cast<int>(std::lround(g.width() * ratio));
            d.height = static_cast<int>(std::lround(g.height() * ratio));
            out.push_back(std::move(d));
        }
        return out;
    }
};

ScreenSource g_screens;
std::atomic<DisplaySource *> g_override{nullptr};

} // namespace

DisplaySource &displays() {
    DisplaySource *s = g_override.load();
    return s ? *s : g_screens;
}

void setDisplaySource(DisplaySource *source) {
    g_override.store(source);
}

} // namespace platform
