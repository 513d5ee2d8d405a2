/*
 * Looks up the address of a D-Bus session bus that was autolaunched on an X display.
 * findDisplaySessionBus builds a selection name from the login name and the machine id, and ask()
 * then finds the window owning that selection and reads the address from a property on it. Each
 * failing step returns early with an empty address and the reason in why. Nothing is kept between
 * calls, and the X connection lasts for one question.
 */
#include "platform/display_session_bus.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

constexpr char kSelectionPrefix[] = "_DBUS_SESSION_BUS_SELECTION_";
constexpr char kAddressProperty[] = "_DBUS_SESSION_BUS_ADDRESS";
// As much of the property as the autolaunch helper reads (in 32-bit units).
constexpr uint32_t kAddressLongs = 1024;

// The machine id as the D-Bus library reads it: its own file first, then the
// system's, each holding 32 hex digits between blanks. The library names the
// selection with the digits in lower case.
std::string machineId() {
    for (const char *file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
        text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
        text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
        // A missing file reads as empty text and fails this test too, so the next file gets its
        // turn.
        if (text.size() != 32 ||
            !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
            continue;
        }
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }
    return "";
}

// The login name of the real user, as the autolaunch helper names the selection with it.
std::string realUserName() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no limit, hence the fallback size.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry; only a null found tells that case.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
        return "";
    }
    // pw_name points into buffer, so it is copied into the returned string before buffer goes
    // away.
    return found->pw_name;
}

struct FreeReply {
    // XCB allocates replies with malloc and leaves them to the caller, so they need free, not
    // delete.
    void operator()(void *reply) const { std::free(reply); }
};
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};

// The question itself, over a connection of its own.
DisplaySessionBus ask(const std::string &display, const std::string &selection) {
    DisplaySessionBus bus;
    // xcb_connect returns an object even on failure, and that one must be disconnected as well, so
    // it is owned before the error check.
    const std::unique_ptr<xcb_connection_t, Disconnect> x(xcb_connect(display.c_str(), nullptr));
    xcb_connection_t *c = x.get();
    if (xcb_connection_has_error(c)) {
        bus.why = "the X display " + display + " cannot be reached";
        return bus;
    }
    // Only atoms that exist: the question leaves nothing on the display.
    const xcb_intern_atom_cookie_t selectionAsked =
        xcb_intern_atom(c, 1, static_cast<uint16_t>(selection.size()), selection.data());
    // Both requests go out before either reply is awaited, which costs one round trip instead of
    // two. The size leaves out the terminating NUL.
    const xcb_intern_atom_cookie_t addressAsked =
        xcb_intern_atom(c, 1, static_cast<uint16_t>(sizeof kAddressProperty - 1), kAddressProperty);
    const Reply<xcb_intern_atom_reply_t> selectionAtom(xcb_intern_atom_reply(c, selectionAsked, nullptr));
    const Reply<xcb_intern_atom_reply_t> addressAtom(xcb_intern_atom_reply(c, addressAsked, nullptr));
    const std::string lost = "the X display " + display + " closed the connection";
    if (!selectionAtom || !addressAtom) {
        bus.why = lost;
        return bus;
    }
    xcb_window_t owner = XCB_NONE;
    // If the atom does not exist, nobody can own the selection; owner stays XCB_NONE and the case
    // ends in the same answer as an unowned selection.
    if (selectionAtom->atom != XCB_ATOM_NONE) {
        const Reply<xcb_get_selection_owner_reply_t> owned(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selectionAtom->atom), nullptr));
        if (!owned) {
            bus.why = lost;
            return bus;
        }
        owner = owned->owner;
    }
    if (owner == XCB_NONE) {
        bus.why = "no bus autolaunched on the X display " + display;
        return bus;
    }
    const std::string noAddress = "the bus autolaunched on the X display " + display + " gives no address";
    if (addressAtom->atom == XCB_ATOM_NONE) {
        bus.why = noAddress;
        return bus;
    }
    // Collects a protocol error, for instance when the owner's window has just gone. The error is
    // freed here, and the null property then leads to the noAddress answer.
    xcb_generic_error_t *error = nullptr;
    const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        c, xcb_get_property(c, 0, owner, addressAtom->atom, XCB_ATOM_STRING, 0, kAddressLongs), &error));
    std::free(error);
    // A missing property comes back as a reply with no type, so the type is checked. Bytes left
    // over mean a value longer than 4096 bytes (1024 units of 4), which is refused rather than cut
    // short.
    if (property && property->type == XCB_ATOM_STRING && property->format == 8 && property->bytes_after == 0) {
        const auto *value = static_cast<const char *>(xcb_get_property_value(property.get()));
        // The value carries no guaranteed terminator, so its length comes from the reply; anything
        // from the first NUL on is then dropped.
        std::string address(value, static_cast<size_t>(xcb_get_property_value_length(property.get())));
        address.erase(std::find(address.begin(), address.end(), '\0'), address.end());
        bus.address = std::move(address);
    }
    if (bus.address.empty()) {
        bus.why = noAddress;
    }
    return bus;
}

} // namespace

DisplaySessionBus findDisplaySessionBus(const std::string &display) {
    DisplaySessionBus none;
    const std::string id = machineId();
    if (id.empty()) {
        none.why = "no machine id in /var/lib/dbus/machine-id or /etc/machine-id to name a bus by";
        return none;
    }
    const std::string user = realUserName();
    if (user.empty()) {
        none.why = "no login name for the user id " + std::to_string(::getuid()) + " to name a bus by";
        return none;
    }
    // For the login name "u1" the selection is the prefix followed by "u1_" and the 32 digits. It
    // must match the launcher's spelling exactly, or the bus is not found.
    return ask(display, kSelectionPrefix + user + "_" + id);
}

} // namespace platform
