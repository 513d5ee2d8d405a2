// The selection thread sleeps without a time limit while nothing is due, so an
// event must never be left in xcb's own queue, where the thread's poll() does
// not look: one that arrives while the thread waits for a reply of the server
// (a read given up, and the next read's target named to the server) is handled
// at once, not at the next time-out or the next event.
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "platform/clipboard/x11/x11_selection.h"
#include "selection_wait.h"
#include "support/xvfb_display.h"

namespace {

using platform::x11::X11Selection;

// Another program on a connection of the test's own, driven from the test's
// thread: it takes CLIPBOARD with windows of its own, never answers a request,
// can hold the server for itself (a grab) so that others' requests wait, and
// can start a paste it never takes to its end.
class OtherProgram {
public:
    explicit OtherProgram(const std::string &display) : conn_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(conn_)) {
            return;
        }
        clipboard_ = intern("CLIPBOARD");
        utf8_ = intern("UTF8_STRING");
    }
    ~OtherProgram() { xcb_disconnect(conn_); }
    bool connected() const { return !xcb_connection_has_error(conn_); }

    // Takes CLIPBOARD with a new window; true once the server made it the owner.
    bool take() {
        const xcb_window_t window = createWindow();
        xcb_set_selection_owner(conn_, window, clipboard_, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t *reply =
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
        const bool owner = reply && reply->owner == window;
        free(reply);
        return owner;
    }
    // Waits up to waitMs for a request of this target.
    bool requested(const std::string &target, int waitMs) {
        const xcb_atom_t wanted = target == "UTF8_STRING" ? utf8_ : intern(target);
        return awaitEvent(
            [wanted](const xcb_generic_event_t *event) {
                return (event->response_type & 0x7F) == XCB_SELECTION_REQUEST &&
                       reinterpret_cast<const xcb_selection_request_event_t *>(event)->target == wanted;
            },
            waitMs);
    }
    // Asks the owner for UTF8_STRING and stops once it answers by INCR: the
    // owner waits for a deletion that never comes. True when it so answered.
    bool stallIncrPaste(int waitMs) {
        const xcb_window_t window = createWindow();
        const xcb_atom_t property = intern("QUILLON_WAKES_TEST_PASTE");
        const xcb_atom_t incr = intern("INCR");
        xcb_convert_selection(conn_, window, clipboard_, utf8_, property, XCB_CURRENT_TIME);
        xcb_flush(conn_);
        const bool answered = awaitEvent(
            [property](const xcb_generic_event_t *event) {
                return (event->response_type & 0x7F) == XCB_SELECTION_NOTIFY &&
                       reinterpret_cast<const xcb_selection_notify_event_t *>(event)->property == property;
            },
            waitMs);
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
        const bool byIncr = answered && reply && reply->type == incr;
        free(reply);
        return byIncr;
    }
    // Whether anyone owns CLIPBOARD.
    bool owned() {
        xcb_get_selection_owner_reply_t *reply =
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
        const bool owner = reply && reply->owner != XCB_NONE;
        free(reply);
        return owner;
    }
    void grab() {
        xcb_grab_server(conn_);
        sync();
    }
    void ungrab() {
        xcb_ungrab_server(conn_);
        sync();
    }

private:
    // Waits up to waitMs for an event that matches (the others are dropped).
    template <typename Match> bool awaitEvent(Match match, int waitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(conn_)) {
                const bool matched = match(event);
                free(event);
                if (matched) {
                    return true;
                }
            }
            ::poll(&fd, 1, 20);
        }
        return false;
    }
    xcb_window_t createWindow() {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const xcb_window_t window = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        return window;
    }
    xcb_atom_t intern(const std::string &name) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(reply);
        return value;
    }
    // Every request sent so far has been carried out.
    void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    xcb_connection_t *conn_;
    xcb_atom_t clipboard_ = 0, utf8_ = 0;
};

// A read is given up while the server is held by another program, so the
// next read's naming of its target waits for the server; meanwhile that
// program takes the clipboard anew. The owner change reaches the thread with
// the reply, before it sleeps, and is handled while the next read still waits
// for an answer that never comes (long after the test has ended).
TEST(X11SelectionWakesTest, AnOwnerChangeReadWhileAReplyIsAwaitedIsHandledWithoutAnotherWake) {
    quillon::test::XvfbDisplay server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        std::atomic<int> changes{0};
        X11Selection::Handlers handlers;
        handlers.foreignOwner = [&changes](uint64_t, std::vector<std::string>) { ++changes; };
        X11Selection::Timing timing;
        timing.readTimeoutMs = 100; // the owner's TARGETS, never answered
        auto selection = X11Selection::open(server.display().c_str(), handlers, timing);
        ASSERT_TRUE(selection);
        OtherProgram other(server.display());
        ASSERT_TRUE(other.connected());
        ASSERT_TRUE(other.take());
        ASSERT_TRUE(quillon::test::waitForSelection([&] { return changes.load() == 1; }, 10000));

        // The read to be given up, under way before the next one is queued.
        std::optional<std::string> givenUp{"<still waiting>"};
        std::thread first([&] { givenUp = selection->read("UTF8_STRING", 1500); });
        EXPECT_TRUE(other.requested("UTF8_STRING", 10000));
        std::atomic<bool> nextEnded{false};
        const std::string unnamed = "QUILLON_WAKES_TEST_" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
        std::thread next([&] {
            selection->read(unnamed, 600000);
            nextEnded = true;
        });
        // Queued behind the first read well before that one is given up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.grab();
        first.join();
        EXPECT_FALSE(givenUp.has_value());
        const uint64_t before = selection->generation();
        // The thread now waits for the server to name the next target.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(other.take());
        other.ungrab();

        EXPECT_TRUE(quillon::test::waitForSelection([&] { return selection->generation() != before; }, 20000));
        EXPECT_FALSE(nextEnded.load());
        selection->shutdown();
        next.join();
    }
}

// Sleeping without a time limit, the thread still wakes for what is due: a
// shutdown with a paste stalled half-way ends after its short grace for
// transfers in progress, not at the far longer stall limit of the transfer.
TEST(X11SelectionWakesTest, AShutdownWithAStalledTransferEndsAfterItsGraceNotTheStallLimit) {
    quillon::test::XvfbDisplay server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    X11Selection::Handlers handlers;
    handlers.serve = [](const std::string &, X11Selection::Answer answer) { answer(std::string(4u << 20, 'x')); };
    X11Selection::Timing timing;
    timing.incrStallMs = 120000;
    auto selection = X11Selection::open(server.display().c_str(), handlers, timing);
    ASSERT_TRUE(selection);
    OtherProgram requester(server.display());
    ASSERT_TRUE(requester.connected());
    selection->own({"UTF8_STRING"});
    ASSERT_TRUE(quillon::test::waitForSelection([&] { return requester.owned(); }, 10000));
    ASSERT_TRUE(requester.stallIncrPaste(10000));
    const auto start = std::chrono::steady_clock::now();
    selection->shutdown();
    // The grace is a few seconds; the stall limit two minutes.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              60000);
}

} // namespace
