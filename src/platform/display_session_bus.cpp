#include "platform/display_session_bus.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "base/thread_annotations.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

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
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
        return "";
    }
    return found->pw_name;
}

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// The server's local socket, in the abstract namespace first, as the X library
// looks for it. Not waited for: a server whose queue of connections is full
// does not answer either.
int connectLocal(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const size_t lead : {size_t{1}, size_t{0}}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (lead + path.size() + 1 > sizeof(address.sun_path)) {
            return -1;
        }
        std::memcpy(address.sun_path + lead, path.data(), path.size());
        // An abstract name is its bytes after the leading zero; a path ends with its zero.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
            return fd;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return -1;
}

bool connectedBy(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, millisecondsLeft(deadline));
    } while (rc < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    return rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// The server's TCP port (6000 + the display number) on the host ("[::1]" for an IPv6 address).
int connectTcp(std::string host, int number, Clock::time_point deadline) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (const addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0 &&
            !(errno == EINPROGRESS && connectedBy(fd, deadline))) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

struct Cookie {
    std::string name;
    std::string data;
};

// The user's cookie for the connection from the authority file, looked up as
// the X library looks it up: by this host's name for a server on this machine
// (a local socket or the loopback address), by the server's address otherwise.
std::optional<Cookie> cookieFor(int fd, int number, bool local) {
    unsigned int family = FamilyLocal;
    std::string address;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (!local) {
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) {
            return std::nullopt;
        }
        if (peer.ss_family == AF_INET6) {
            const in6_addr &in6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
            const char *bytes = reinterpret_cast<const char *>(&in6);
            if (IN6_IS_ADDR_V4MAPPED(&in6)) {
                address.assign(bytes + 12, 4);
            } else if (!IN6_IS_ADDR_LOOPBACK(&in6)) {
                family = XCB_FAMILY_INTERNET_6;
                address.assign(bytes, 16);
            }
        } else if (peer.ss_family == AF_INET) {
            const in_addr &in = reinterpret_cast<const sockaddr_in &>(peer).sin_addr;
            address.assign(reinterpret_cast<const char *>(&in), 4);
        }
        if (address.size() == 4) {
            in_addr_t v4 = 0;
            std::memcpy(&v4, address.data(), 4);
            if (v4 == htonl(INADDR_LOOPBACK)) {
                address.clear();
            } else {
                family = XCB_FAMILY_INTERNET;
            }
        }
    }
    if (family == FamilyLocal) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) {
            return std::nullopt;
        }
        address = host;
    }
    const std::string display = std::to_string(number);
    char kind[] = "MIT-MAGIC-COOKIE-1";
    char *kinds[] = {kind};
    const int kindLengths[] = {static_cast<int>(sizeof kind - 1)};
    Xauth *auth =
        ::XauGetBestAuthByAddr(family, static_cast<unsigned int>(address.size()), address.data(),
                               static_cast<unsigned int>(display.size()), display.data(), 1, kinds, kindLengths);
    if (!auth) {
        return std::nullopt;
    }
    Cookie cookie{std::string(auth->name, auth->name_length), std::string(auth->data, auth->data_length)};
    ::XauDisposeAuth(auth);
    return cookie;
}

struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};

// The question itself, over the connection on `fd` (closed with it). Blocks
// for each answer: the caller cuts the connection to end a wait that is too long.
DisplaySessionBus ask(int fd, std::optional<Cookie> cookie, const std::string &selection, const std::string &display) {
    DisplaySessionBus bus;
    xcb_auth_info_t auth{};
    if (cookie) {
        auth.namelen = static_cast<int>(cookie->name.size());
        auth.name = cookie->name.data();
        auth.datalen = static_cast<int>(cookie->data.size());
        auth.data = cookie->data.data();
    }
    const std::unique_ptr<xcb_connection_t, Disconnect> x(xcb_connect_to_fd(fd, cookie ? &auth : nullptr));
    xcb_connection_t *c = x.get();
    if (xcb_connection_has_error(c)) {
        bus.why = "the X display " + display + " refused the connection";
        return bus;
    }
    // Only atoms that exist: the question leaves nothing on the display.
    const xcb_intern_atom_cookie_t selectionAsked =
        xcb_intern_atom(c, 1, static_cast<uint16_t>(selection.size()), selection.data());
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
    xcb_generic_error_t *error = nullptr;
    const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        c, xcb_get_property(c, 0, owner, addressAtom->atom, XCB_ATOM_STRING, 0, kAddressLongs), &error));
    std::free(error);
    if (property && property->type == XCB_ATOM_STRING && property->format == 8 && property->bytes_after == 0) {
        const auto *value = static_cast<const char *>(xcb_get_property_value(property.get()));
        std::string address(value, static_cast<size_t>(xcb_get_property_value_length(property.get())));
        address.erase(std::find(address.begin(), address.end(), '\0'), address.end());
        bus.address = std::move(address);
    }
    if (bus.address.empty()) {
        bus.why = noAddress;
    }
    return bus;
}

struct Question {
    base::Mutex mutex;
    std::condition_variable answered;
    bool done GUARDED_BY(mutex) = false;
    DisplaySessionBus answer GUARDED_BY(mutex);
};

} // namespace

DisplaySessionBus findDisplaySessionBus(const std::string &display, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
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
    char *parsedHost = nullptr;
    int number = 0;
    int screen = 0;
    if (!xcb_parse_display(display.c_str(), &parsedHost, &number, &screen)) {
        none.why = "\"" + display + "\" names no X display";
        return none;
    }
    const std::string host = parsedHost ? parsedHost : "";
    std::free(parsedHost);
    const bool local = host.empty() || host == "unix";
    const int fd = local ? connectLocal(number) : connectTcp(host, number, deadline);
    if (fd < 0) {
        none.why = "the X display " + display + " cannot be reached";
        return none;
    }
    std::optional<Cookie> cookie = cookieFor(fd, number, local);
    // The connection's own descriptor, which it closes; the one kept here cuts
    // the connection short (a shut socket ends every wait for it).
    const int connection = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (connection < 0) {
        ::close(fd);
        none.why = "no descriptor left to ask the X display " + display;
        return none;
    }
    const std::string selection = kSelectionPrefix + user + "_" + id;
    Question question;
    std::thread asker;
    try {
        asker = std::thread([&question, connection, cookie = std::move(cookie), selection, display]() mutable {
            DisplaySessionBus answer = ask(connection, std::move(cookie), selection, display);
            base::MutexLock lock(question.mutex);
            question.answer = std::move(answer);
            question.done = true;
            question.answered.notify_all();
        });
    } catch (const std::system_error &) {
        ::close(connection);
        ::close(fd);
        none.why = "no thread to ask the X display " + display;
        return none;
    }
    bool inTime = false;
    {
        base::MutexLock lock(question.mutex);
        inTime = lock.waitUntil(question.answered, deadline, [&question] {
            question.mutex.assertHeld();
            return question.done;
        });
    }
    if (!inTime) {
        // Reading ends the asker's waits without making its writes raise SIGPIPE.
        ::shutdown(fd, SHUT_RD);
    }
    asker.join();
    ::close(fd);
    base::MutexLock lock(question.mutex);
    DisplaySessionBus answer = std::move(question.answer);
    if (!inTime && answer.address.empty()) {
        answer.why = "the X display " + display + " did not answer within " + std::to_string(timeout.count()) + " ms";
    }
    return answer;
}

} // namespace platform
