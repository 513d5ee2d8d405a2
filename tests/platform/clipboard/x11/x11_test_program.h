#pragma once

// What the tests' other programs on connections of their own share: atoms, an
// unmapped window, and the answer to a request.
//
//   const xcb_window_t window = quillon::test::createTestWindow(conn);
//   quillon::test::notifyRequestor(conn, request, request.property);
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace quillon::test {

inline xcb_atom_t internTestAtom(xcb_connection_t *conn, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return value;
}

inline xcb_window_t createTestWindow(xcb_connection_t *conn) {
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const xcb_window_t window = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    return window;
}

// The owner's answer to a request: in this property, or XCB_NONE to refuse.
inline void notifyRequestor(xcb_connection_t *conn, const xcb_selection_request_event_t &request, xcb_atom_t property) {
    const xcb_selection_notify_event_t event{
        XCB_SELECTION_NOTIFY, 0, 0, request.time, request.requestor, request.selection, request.target, property};
    xcb_send_event(conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
}

} // namespace quillon::test
