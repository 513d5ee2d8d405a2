/*
 * Tells whether a lock key is on by asking the X server for the keyboard's named indicator,
 * through libX11 functions looked up at run time. The first question opens the library and a
 * display connection, and later ones reuse both; a failure at any step reads as "off". lockKeys()
 * returns this source unless setLockKeySource() has stored another.
 */
#include "platform/lock_keys.h"

#include <atomic>
#include <mutex>

#include <QGuiApplication>

#include "platform/shared_library.h"

// After Qt: the X headers define macros (Bool, None) that Qt's headers use as names.
#include <X11/XKBlib.h>

namespace platform {
namespace {

// libX11 is opened at run time: the offscreen test build never needs a display
// server, and the program only asks while Qt runs on one.
class XkbLockKeys : public LockKeySource {
public:
    bool isToggled(int virtualKey) override {
        const char *name = indicatorName(virtualKey);
        // Tested before open(), so that no library is loaded and no connection made unless Qt
        // itself runs on X.
        if (name == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) {
            return false;
        }
        // Covers the one-time opening as well as the requests, so threads take turns on the shared
        // connection.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open()) {
            return false;
        }
        Bool on = False;
        // False lets the server create a missing atom, so an indicator the keyboard lacks shows up
        // in the second call's result instead.
        const Atom atom = internAtom_(display_, name, False);
        if (atom == None || !getNamedIndicator_(display_, atom, nullptr, &on, nullptr, nullptr)) {
            return false;
        }
        return on != False;
    }

private:
    static const char *indicatorName(int virtualKey) {
        switch (virtualKey) {
        case kVkCapital:
            return "Caps Lock";
        case kVkNumLock:
            return "Num Lock";
        case kVkScroll:
            return "Scroll Lock";
        default:
            return nullptr;
        }
    }

    bool open() {
        if (display_ != nullptr) {
            return true;
        }
        // One attempt only: after a missing library, symbol or display, every later call returns
        // false without trying again.
        if (tried_) {
            return false;
        }
        tried_ = true;
        if (!library_.load("libX11.so.6")) {
            return false;
        }
        auto openDisplay = reinterpret_cast<Display *(*)(const char *)>(library_.symbol("XOpenDisplay"));
        internAtom_ = reinterpret_cast<Atom (*)(Display *, const char *, Bool)>(library_.symbol("XInternAtom"));
        getNamedIndicator_ = reinterpret_cast<Bool (*)(Display *, Atom, int *, Bool *, XkbIndicatorMapPtr, Bool *)>(
            library_.symbol("XkbGetNamedIndicator"));
        if (openDisplay == nullptr || internAtom_ == nullptr || getNamedIndicator_ == nullptr) {
            return false;
        }
        display_ = openDisplay(nullptr);
        return display_ != nullptr;
    }

    std::mutex mutex_;
    SharedLibrary library_;
    bool tried_ = false;
    Display *display_ = nullptr;
    Atom (*internAtom_)(Display *, const char *, Bool) = nullptr;
    Bool (*getNamedIndicator_)(Display *, Atom, int *, Bool *, XkbIndicatorMapPtr, Bool *) = nullptr;
};

XkbLockKeys g_host;
std::atomic<LockKeySource *> g_lockKeyOverride{nullptr};

} // namespace

LockKeySource &lockKeys() {
    // Loaded once, so the pointer tested is the pointer used even if another thread swaps the
    // source in between.
    LockKeySource *s = g_lockKeyOverride.load();
    return s ? *s : g_host;
}

// References already handed out by lockKeys() still point to the former source, so it must outlive
// their users.
void setLockKeySource(LockKeySource *source) {
    g_lockKeyOverride.store(source);
}

} // namespace platform
