/*
 * Opens an X connection; a failed open leaves null, which the destructor skips.
 */
#include "support/x_client.h"

#include <X11/Xlib.h>

namespace quillon::test {

XClient::XClient(const std::string &display) : x_(XOpenDisplay(display.c_str())) {}

XClient::~XClient() {
    if (x_) {
        XCloseDisplay(static_cast<Display *>(x_));
    }
}

} // namespace quillon::test
