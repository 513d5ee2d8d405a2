#include "platform/clipboard/x11/desktop_clipboard_choice.h"

#include <cstdlib>

#include "base/log/log.h"
#include "platform/clipboard/emulated_clipboard.h"
#include "platform/clipboard/peer_files/peer_file_offers.h"
#include "platform/clipboard/x11/x11_clipboard.h"
#include "platform/host_desktop.h"

namespace platform {

namespace {

x11::X11Clipboard *g_x11 = nullptr;

void shutdownX11Clipboard() {
    if (g_x11) {
        g_x11->shutdown();
    }
}

DesktopClipboard *choose(const HostDesktop &host) {
    if (host.clipboard != ClipboardBackend::X11Selection) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: emulated (" << host.reason << ")";
        return &EmulatedClipboard::processClipboard();
    }
    const char *display = host.x11Display.c_str();
    auto peerFiles = host.peerFiles ? std::make_shared<PeerFileOffers>() : nullptr;
    std::unique_ptr<x11::X11Clipboard> x11 = x11::X11Clipboard::open(display, {}, peerFiles);
    if (!x11) {
        LOG_ERROR(LogModule::Clipboard) << "desktop clipboard: emulated (the X display " << display
                                        << " cannot be opened or has no XFixes)";
        return &EmulatedClipboard::processClipboard();
    }
    LOG_INFO(LogModule::Clipboard) << "desktop clipboard: X11 CLIPBOARD selection on " << display;
    if (peerFiles) {
        // The peer's files are offered on this desktop only: its mounts start here.
        startPeerFiles();
    }
    // Kept for the whole process, as windows may go after static destruction.
    // The exit handler is registered after everything the clipboard's threads
    // use was built (its format table, the log), so it runs before those
    // statics are destroyed: it refuses the requesters still waiting and ends
    // the clipboard's threads first.
    g_x11 = x11.release();
    std::atexit(shutdownX11Clipboard);
    return g_x11;
}

} // namespace

DesktopClipboard &desktopClipboard() {
    static DesktopClipboard *chosen = choose(hostDesktop());
    return *chosen;
}

} // namespace platform
