/*
 * Reports X11 drags as window create and destroy events, and answers whether the left button is
 * down. Hooking picks the source set by a test, else a new X11 one, and installs the callback in
 * it; from then on a socket notifier wakes drain(), which turns each change of the drag
 * selection's owner into callbacks. The globals are guarded by g_eventMutex, which is released
 * before a source or a button query is called, so those may call back into these functions.
 */
#include "platform/win_event_hook.h"

#include <map>
#include <mutex>

#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace platform {
namespace {

std::mutex g_eventMutex;
std::shared_ptr<WinEventSource> g_eventSource; // installed by a test, or the platform's own
std::shared_ptr<WinEventSource> g_active;      // the source of the hook in place
std::function<bool()> g_button;
uintptr_t g_nextHook = 1;
uintptr_t g_hook = 0;

// A drag on X11: a source takes "XdndSelection" when the drag starts, and
// takes it again for the next drag. Each taking reads as a new drag image
// window; the previous one is reported destroyed.
class X11DragSource : public WinEventSource {
public:
    ~X11DragSource() override {
        // The notifier watches the connection's descriptor, so it has to go before XCloseDisplay
        // closes that descriptor.
        uninstall();
        if (display_) {
            XCloseDisplay(display_);
        }
    }
    bool open(const char *name) {
        display_ = XOpenDisplay(name);
        if (!display_) {
            return false;
        }
        int error = 0;
        // A failure here leaves display_ open; the destructor closes it when the caller drops the
        // source.
        if (!XFixesQueryExtension(display_, &eventBase_, &error)) {
            return false;
        }
        selection_ = XInternAtom(display_, "XdndSelection", False);
        return true;
    }
    bool install(WinEventCallback callback) override {
        if (!display_ || notifier_) {
            return false;
        }
        callback_ = std::move(callback);
        XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), selection_,
                                   XFixesSetSelectionOwnerNotifyMask);
        // Xlib only buffers the request; without the flush the server might not learn of it, and
        // no events would come to wake the notifier.
        XFlush(display_);
        notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
        return true;
    }
    void uninstall() override {
        notifier_.reset();
        callback_ = nullptr;
        if (display_) {
            XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), selection_, 0);
            XFlush(display_);
        }
    }
    std::string className(uintptr_t hwnd) override { return images_.count(hwnd) ? kDragImageClass : std::string(); }

    void drain() {
        // Xlib may read several events off the socket at once into its own queue, where they no
        // longer wake the notifier, so the queue is emptied on each wake-up.
        while (display_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            // The server assigns the extension's event numbers at run time, hence the offset from
            // eventBase_.
            if (event.type != eventBase_ + XFixesSelectionNotify || !callback_) {
                continue;
            }
            const auto *notify = reinterpret_cast<XFixesSelectionNotifyEvent *>(&event);
            if (current_ != 0) {
                const uintptr_t ended = current_;
                current_ = 0;
                // The image is erased only after the callback, so className() still knows the
                // window while its destruction is being reported.
                callback_(EVENT_OBJECT_DESTROY, ended, OBJID_WINDOW);
                images_.erase(ended);
            }
            if (notify->owner != None) {
                // Made-up handles: the first drag gets 0x7E000001, the next 0x7E000002, and the
                // mask keeps the counter's part within 24 bits. When the second drag takes the
                // selection, the callback sees 0x7E000001 destroyed, then 0x7E000002 created; an
                // owner of None gives the destroy alone.
                current_ = 0x7E000000u + (++counter_ & 0xFFFFFF);
                images_[current_] = notify->owner;
                callback_(EVENT_OBJECT_CREATE, current_, OBJID_WINDOW);
            }
        }
    }

private:
    Display *display_ = nullptr;
    int eventBase_ = 0;
    Atom selection_ = 0;
    WinEventCallback callback_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::map<uintptr_t, unsigned long> images_;
    uintptr_t current_ = 0;
    uint32_t counter_ = 0;
};

std::shared_ptr<WinEventSource> platformSource() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return nullptr; // offscreen, Wayland: no watcher
    }
    return createX11DragSource(nullptr);
}

} // namespace

std::shared_ptr<WinEventSource> createX11DragSource(const char *display) {
    auto source = std::make_shared<X11DragSource>();
    if (!source->open(display)) {
        return nullptr;
    }
    return source;
}

bool x11LeftButtonDown() {
    static std::mutex mutex;
    static Display *display = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    // The connection is opened once and kept for later calls; while opening fails, each call tries
    // again and reports the button as up.
    if (!display) {
        display = XOpenDisplay(nullptr);
        if (!display) {
            return false;
        }
    }
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
        return false;
    }
    // The mask also carries modifier keys and other buttons, so only the one bit is tested: 0x110
    // & 0x100 is non-zero, 0x010 & 0x100 is not.
    return (mask & Button1Mask) != 0;
}

uintptr_t setWinEventHook(WinEventCallback callback) {
    std::shared_ptr<WinEventSource> source;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        if (g_hook != 0) {
            return 0;
        }
        source = g_eventSource;
    }
    if (!source) {
        source = platformSource();
    }
    if (!source || !source->install(std::move(callback))) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_eventMutex);
    g_active = source;
    // Handles count up from 1 and are not reused at once, so after unhooking 1 and hooking again
    // as 2, a late unhookWinEvent(1) is refused and leaves the new hook in place.
    g_hook = g_nextHook++;
    return g_hook;
}

bool unhookWinEvent(uintptr_t hook) {
    std::shared_ptr<WinEventSource> source;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        if (hook == 0 || hook != g_hook) {
            return false;
        }
        g_hook = 0;
        source = std::move(g_active);
    }
    source->uninstall();
    return true;
}

std::string getClassName(uintptr_t hwnd) {
    std::shared_ptr<WinEventSource> source;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        // The copied pointer keeps the source alive during the call, even if the hook is removed
        // meanwhile.
        source = g_active;
    }
    return source ? source->className(hwnd) : std::string();
}

bool isLeftButtonDown() {
    std::function<bool()> query;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        query = g_button;
    }
    if (query) {
        return query();
    }
    // The platform test comes first, so no X connection is opened when Qt runs on another
    // platform.
    return QGuiApplication::platformName() == QLatin1String("xcb") && x11LeftButtonDown();
}

void setWinEventSource(std::shared_ptr<WinEventSource> source) {
    std::lock_guard<std::mutex> lock(g_eventMutex);
    g_eventSource = std::move(source);
}

void setLeftButtonQuery(std::function<bool()> query) {
    std::lock_guard<std::mutex> lock(g_eventMutex);
    g_button = std::move(query);
}

} // namespace platform
