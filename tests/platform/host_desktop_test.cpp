// The host's decision of its desktop and its session bus, and what the
// processes it starts get of the latter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/child_environment.h"
#include "platform/display_session_bus.h"
#include "platform/host_desktop.h"
#include "support/autolaunched_bus.h"
#include "support/command_output.h"
#include "support/env_scope.h"
#include "support/temp_sysroot.h"
#include "support/test_in_own_process.h"
#include "support/xvfb_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::test::EnvScope;

// One decision says whether this is a person's desktop, which clipboard the
// process uses and whether the peer's files are offered.
QUILLON_TEST_IN_ITS_OWN_PROCESS(HostDesktop, TheDisplayDecidesTheClipboardAndThePeersFiles) {
    EnvScope env;
    const struct {
        const char *display, *wayland, *qpa;
        bool persons;
        std::string x11; // the X display whose selection is the clipboard; empty: emulated
    } cases[] = {
        {":5", nullptr, "xcb", true, ":5"},          {":5", nullptr, nullptr, true, ":5"}, // Qt's default platform
        {":5", "wayland-0", "wayland", true, ":5"},  // XWayland beside the compositor
        {nullptr, "wayland-0", nullptr, true, ""},   // a compositor without XWayland
        {":5", nullptr, "offscreen", false, ""},     // the tests' and headless runs' setting
        {":5", nullptr, "offscreen:x=1", false, ""}, // with options
        {"", nullptr, nullptr, false, ""},           {nullptr, nullptr, nullptr, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-") + " " +
                     (c.qpa ? c.qpa : "-"));
        env.set("DISPLAY", c.display);
        env.set("WAYLAND_DISPLAY", c.wayland);
        env.set("QT_QPA_PLATFORM", c.qpa);
        const platform::HostDesktop host = platform::decideHostDesktop();
        EXPECT_EQ(c.persons, host.personsDesktop);
        EXPECT_EQ(c.x11, host.x11Display);
        EXPECT_EQ(c.x11.empty() ? platform::ClipboardBackend::Emulated : platform::ClipboardBackend::X11Selection,
                  host.clipboard);
        EXPECT_EQ(!c.x11.empty(), host.peerFiles);
    }
}

namespace {

// A listening-free Unix socket at the path, as a bus daemon leaves one.
bool makeSocketAt(const fs::path &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound;
}

} // namespace

// Whether the session has a bus, found without starting one: an address names
// one, or the user's own bus socket lies in the runtime folder (where the D-Bus
// library looks before it would autolaunch a bus).
QUILLON_TEST_IN_ITS_OWN_PROCESS(HostDesktop, ASessionBusIsAnAddressOrTheUsersSocketInTheRuntimeFolder) {
    const fs::path root = quillon::test::makeTempDir("runtime-folders");
    const fs::path withSocket = root / "with-socket";
    const fs::path linked = root / "linked";
    const fs::path withFile = root / "with-file";
    const fs::path foreign = root / "foreign";
    const fs::path empty = root / "empty";
    for (const fs::path &folder : {withSocket, linked, withFile, foreign, empty}) {
        fs::create_directories(folder);
    }
    ASSERT_TRUE(makeSocketAt(withSocket / "bus"));
    fs::create_symlink(withSocket / "bus", linked / "bus");
    std::ofstream(withFile / "bus") << "not a socket";
    ASSERT_TRUE(makeSocketAt(foreign / "bus"));
    // Another user's socket is no bus of this one's (the D-Bus library skips it).
    const bool foreignOwned = ::chown((foreign / "bus").c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0;

    EnvScope env;
    // A display is asked after these (the next test).
    env.set("DISPLAY", nullptr);
    const struct {
        const char *address;
        fs::path runtime; // empty: XDG_RUNTIME_DIR unset
        bool bus;
        const char *why; // text the reason holds when there is none
    } cases[] = {
        {"unix:path=/run/user/1000/bus", {}, true, ""},
        {"unix:path=/nowhere", empty, true, ""}, // named: whether it answers is for the D-Bus library
        {nullptr, withSocket, true, ""},
        {"", withSocket, true, ""}, // an empty address counts as none
        {nullptr, linked, true, ""},
        {nullptr, {}, false, "XDG_RUNTIME_DIR unset"},
        {nullptr, empty, false, "no bus socket of this user at "},
        {nullptr, withFile, false, "no bus socket of this user at "},
        {nullptr, foreignOwned ? foreign : empty, false, "no bus socket of this user at "},
        // What the start-up sets when there is none stays none for later decisions.
        {"disabled:", withSocket, false, "the bus address is disabled:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address ? c.address : "-") + " " + c.runtime.string());
        env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
        env.set("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
        const platform::HostDesktop host = platform::decideHostDesktop();
        EXPECT_EQ(c.bus, host.sessionBus);
        EXPECT_NE(host.noSessionBusReason.find(c.why), std::string::npos) << host.noSessionBusReason;
        EXPECT_EQ(c.bus, host.noSessionBusReason.empty());
    }
}

// The start-up's decision keeps a session with a bus as it is, and gives a
// process without one an address that refuses at once instead of the
// autolaunch. Each case in a process of its own: the decision is made once.
QUILLON_TEST_IN_ITS_OWN_PROCESS(HostDesktop, TheStartUpRefusesTheBusAddressOnlyWhenThereIsNoBus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *address;
        const char *expected;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
        {nullptr, "disabled:"},
        {"", "disabled:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address ? c.address : "-");
        EXPECT_EXIT(
            {
                c.address ? setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
                unsetenv("XDG_RUNTIME_DIR");
                unsetenv("DISPLAY");
                platform::decideHostAtStartUp();
                const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
                const bool bus = platform::hostDesktop().sessionBus;
                std::fprintf(stderr, "address %s, bus %d\n", address ? address : "-", bus ? 1 : 0);
                std::_Exit(address && std::string(address) == c.expected &&
                                   bus == (std::string(c.expected) != "disabled:")
                               ? 0
                               : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

namespace {

// The bus selection's name as the D-Bus tools make it: the real user's login
// name and the machine id that dbus-uuidgen reads.
std::string busSelection() {
    platform::ChildEnvironment environment;
    std::string id = quillon::test::commandOutput({"dbus-uuidgen", "--get"}, environment, 10s);
    id = id.substr(0, id.find('\n'));
    const passwd *user = ::getpwuid(::getuid());
    return "_DBUS_SESSION_BUS_SELECTION_" + std::string(user ? user->pw_name : "") + "_" + id;
}

// A client that owns the display's bus selection with a window that gives no
// bus address: what a broken autolaunch or another program could leave.
class SelectionOwner {
public:
    SelectionOwner(const std::string &display, const std::string &selection)
        : x_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(x_)) {
            return;
        }
        const xcb_window_t window = xcb_generate_id(x_);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x_)).data;
        xcb_create_window(x_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            x_, xcb_intern_atom(x_, 0, static_cast<uint16_t>(selection.size()), selection.data()), nullptr);
        if (atom) {
            xcb_set_selection_owner(x_, window, atom->atom, XCB_CURRENT_TIME);
            std::free(atom);
        }
        std::free(xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), nullptr)); // a round trip: all done
        ok_ = atom != nullptr;
    }
    ~SelectionOwner() { xcb_disconnect(x_); }
    SelectionOwner(const SelectionOwner &) = delete;
    SelectionOwner &operator=(const SelectionOwner &) = delete;
    bool ok() const { return ok_; }

private:
    xcb_connection_t *x_;
    bool ok_ = false;
};

// Whether the display knows the atom: asking must not have made it.
bool atomExists(const std::string &display, const std::string &name) {
    xcb_connection_t *x = xcb_connect(display.c_str(), nullptr);
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const bool exists = atom && atom->atom != XCB_ATOM_NONE;
    std::free(atom);
    xcb_disconnect(x);
    return exists;
}

// Displays of the test's own: one where an earlier program autolaunched a bus, one bare.
class HostDesktopDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(withBus.display().empty() || bare.display().empty()) << "Xvfb did not start";
        ASSERT_FALSE(bus.address().empty()) << "dbus-launch --autolaunch did not start a bus";
    }

    quillon::test::XvfbDisplay withBus;
    quillon::test::XvfbDisplay bare;
    const quillon::test::AutolaunchedBus bus{withBus.display()};
};

} // namespace

// A bus that an earlier program autolaunched on the display is found there,
// without anything made on the display; a display without one, one whose
// bus owner gives no address and one that cannot be reached have none, and
// say why.
TEST_F(HostDesktopDisplays, TheDisplayTellsOfABusAnEarlierProgramAutolaunchedThere) {
    quillon::test::XvfbDisplay withOwner;
    ASSERT_FALSE(withOwner.display().empty());
    const std::string selection = busSelection();
    const SelectionOwner owner(withOwner.display(), selection);
    ASSERT_TRUE(owner.ok());

    const struct {
        std::string display;
        std::string address; // empty: none
        std::string why;     // what the reason holds when there is none
    } cases[] = {
        {withBus.display(), bus.address(), ""},
        {bare.display(), "", "no bus autolaunched on the X display " + bare.display()},
        {withOwner.display(), "", "the bus autolaunched on the X display " + withOwner.display() + " gives no address"},
        {":987654", "", "the X display :987654 cannot be reached"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.display);
        const platform::DisplaySessionBus found = platform::findDisplaySessionBus(c.display);
        EXPECT_EQ(found.address, c.address);
        EXPECT_EQ(found.why, c.why);
    }
    EXPECT_FALSE(atomExists(bare.display(), selection)) << "the question made the selection's atom";
    EXPECT_FALSE(atomExists(bare.display(), "_DBUS_SESSION_BUS_ADDRESS")) << "the question made the property's atom";
}

// The display is where the D-Bus library looks last, before it would start a
// bus: after an address and after the user's bus socket.
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(HostDesktopDisplays,
                                  ABusAutolaunchedOnTheDisplayIsTheSessionsWhenNothingNamesAnother) {
    const fs::path runtime = quillon::test::makeTempDir("runtime-with-socket");
    ASSERT_TRUE(makeSocketAt(runtime / "bus"));

    EnvScope env;
    const struct {
        const char *address;
        fs::path runtime; // empty: XDG_RUNTIME_DIR unset
        std::string display;
        bool bus;
        std::string displayBus; // the address taken from the display
        std::string why;
    } cases[] = {
        {nullptr, {}, withBus.display(), true, bus.address(), ""},
        {"", {}, withBus.display(), true, bus.address(), ""}, // an empty address counts as none
        {"unix:path=/run/user/1000/bus", {}, withBus.display(), true, "", ""},
        {nullptr, runtime, withBus.display(), true, "", ""},
        {nullptr,
         {},
         bare.display(),
         false,
         "",
         "DBUS_SESSION_BUS_ADDRESS unset, XDG_RUNTIME_DIR unset and no bus autolaunched on the X display " +
             bare.display()},
        {nullptr, {}, "", false, "", "DBUS_SESSION_BUS_ADDRESS unset, XDG_RUNTIME_DIR unset and DISPLAY unset"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address ? c.address : "-") + " " + c.runtime.string() + " " + c.display);
        env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
        env.set("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
        env.set("DISPLAY", c.display.empty() ? nullptr : c.display.c_str());
        const platform::HostDesktop host = platform::decideHostDesktop();
        EXPECT_EQ(host.sessionBus, c.bus);
        EXPECT_EQ(host.displayBusAddress, c.displayBus);
        EXPECT_EQ(host.noSessionBusReason, c.why);
    }
}

// The start-up sets the process's own bus address (one that refuses at once
// without a bus, the display's bus's with one), and what the process starts -
// here a document opened by the desktop's handler, xdg-open - gets the address
// the process was given: unset stays unset, a value stays that value.
TEST_F(HostDesktopDisplays, WhatTheProcessStartsGetsTheBusAddressItWasGiven) {
    // The desktop's handler, in a folder first in PATH: it writes the address it got beside the document.
    const fs::path handlers = quillon::test::makeTempDir("handlers");
    std::ofstream(handlers / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"${DBUS_SESSION_BUS_ADDRESS-(unset)}\" > \"$1.seen.tmp\"\n"
           "mv \"$1.seen.tmp\" \"$1.seen\"\n";
    fs::permissions(handlers / "xdg-open", fs::perms::owner_all);
    const fs::path documents = quillon::test::makeTempDir("documents");

    const struct {
        const char *given; // nullptr: unset
        std::string display;
        std::string own; // the process's own after the start-up
    } cases[] = {
        {nullptr, withBus.display(), bus.address()},
        {nullptr, bare.display(), "disabled:"},
        {"", bare.display(), "disabled:"},
        {"unix:path=/run/user/1000/bus", bare.display(), "unix:path=/run/user/1000/bus"},
    };
    int serial = 0;
    for (const auto &c : cases) {
        const std::string given = c.given ? c.given : "(unset)";
        SCOPED_TRACE(given + " " + c.display);
        const fs::path document = documents / ("document-" + std::to_string(++serial) + ".txt");
        std::ofstream(document) << "text";
        platform::ChildEnvironment environment;
        environment.set("DISPLAY", c.display);
        environment.set("PATH", handlers.string() + ":" + std::getenv("PATH"));
        environment.unset("XDG_RUNTIME_DIR");
        c.given ? environment.set("DBUS_SESSION_BUS_ADDRESS", c.given) : environment.unset("DBUS_SESSION_BUS_ADDRESS");
        int status = -1;
        const std::string said = quillon::test::commandOutput(
            {(quillon::test::testBinDir() / "QuillonProbe").string(), "startup", document.string()}, environment, 30s,
            &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(said, "own " + c.own + "\nopened 0\n");
        const fs::path seen = document.string() + ".seen";
        // The handler runs detached: its answer comes when it comes.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(fs::exists(seen)) << said;
        std::string childs;
        std::getline(std::ifstream(seen), childs);
        EXPECT_EQ(childs, given);
    }
}
