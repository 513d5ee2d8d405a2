/*
 * Plays the tray side of the X11 system tray protocol on its own connection: the constructor
 * claims the selection and announces it, and dockRequests later drains the event queue into a
 * running count. If the display cannot be opened, x_ stays null and dockRequests returns 0.
 */
#include "support/fake_x_tray.h"

#include <X11/Xlib.h>

namespace quillon::test {

FakeXTray::FakeXTray(const std::string &display) {
    Display *x = XOpenDisplay(display.c_str());
    if (!x) {
        return;
    }
    x_ = x;
    const Window root = DefaultRootWindow(x);
    window_ = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
    // Ownership comes before the MANAGER message, because clients react to that message by looking
    // up the selection's owner.
    XSetSelectionOwner(x, selection, window_, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(x, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(selection);
    event.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(x, root, False, StructureNotifyMask, &event);
    XSync(x, False);
}

int FakeXTray::dockRequests() {
    if (!x_) {
        return 0;
    }
    Display *x = static_cast<Display *>(x_);
    const Atom opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
    constexpr long kRequestDock = 0;
    // XNextEvent blocks on an empty queue, hence the XPending check. Events are consumed here, so
    // the total is kept across calls.
    while (XPending(x) > 0) {
        XEvent event{};
        XNextEvent(x, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode &&
            event.xclient.data.l[1] == kRequestDock) {
            ++dockRequests_;
        }
    }
    return dockRequests_;
}

FakeXTray::~FakeXTray() {
    if (x_) {
        Display *x = static_cast<Display *>(x_);
        XDestroyWindow(x, window_);
        XCloseDisplay(x);
    }
}

} // namespace quillon::test
