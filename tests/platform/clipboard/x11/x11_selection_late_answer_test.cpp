// An owner that answers a read only after the reader gave it up, when the
// reader's next read already waits: the late answer is taken as a requester
// that gave up takes it (a plain answer's property deleted, an INCR transfer
// let through to its empty last piece, unread), the next read gets its own
// bytes, and the owner is free at once for any other program.
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "platform/clipboard/x11/x11_selection.h"
#include "selection_wait.h"
#include "support/xvfb_display.h"
#include "x11_test_program.h"

namespace {

using platform::x11::X11Selection;

// Bytes that show where they were cut or mixed.
std::string patterned(size_t size, char first) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(first + i % 23);
    }
    return bytes;
}

// A CLIPBOARD owner on a connection and thread of its own. It holds the
// first request for kLateTarget and answers it only when the next request
// comes, before that one. Answers longer than a piece go by INCR. An owner
// that serves one at a time lets later requests wait until the transfer
// before them is taken to its end (the deletion of its plain answer, or of
// its empty last piece), as many programs of the desktop do.
class LateAnsweringOwner {
public:
    static constexpr const char *kLateTarget = "text/x-late";
    static constexpr size_t kPiece = 4096;

    LateAnsweringOwner(const std::string &display, bool oneAtATime, std::string late, std::string current,
                       std::string third)
        : oneAtATime_(oneAtATime), late_(std::move(late)), current_(std::move(current)), third_(std::move(third)) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) {
            return;
        }
        window_ = quillon::test::createTestWindow(conn_);
        clipboard_ = quillon::test::internTestAtom(conn_, "CLIPBOARD");
        targets_ = quillon::test::internTestAtom(conn_, "TARGETS");
        incr_ = quillon::test::internTestAtom(conn_, "INCR");
        utf8_ = quillon::test::internTestAtom(conn_, "UTF8_STRING");
        lateTarget_ = quillon::test::internTestAtom(conn_, kLateTarget);
        xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
        owning_ = owner && owner->owner == window_;
        free(owner);
        thread_ = std::thread([this] { run(); });
    }
    ~LateAnsweringOwner() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        xcb_disconnect(conn_);
    }
    bool owning() const { return owning_; }
    // The late answer was taken to its end: its property deleted after the
    // plain answer, or after the empty last piece.
    bool lateDone() const { return lateDone_; }
    // The deletions of the late answer's property the owner saw.
    int lateDeletions() const { return lateDeletions_; }
    static int deletionsToEnd(size_t size) {
        return size <= kPiece ? 1 : static_cast<int>((size + kPiece - 1) / kPiece) + 2;
    }

private:
    struct Transfer {
        std::string data;
        bool incr = false;
        size_t sent = 0;
        bool lastSent = false;
        bool late = false;
    };

    void run() {
        pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
        while (!stop_ && !xcb_connection_has_error(conn_)) {
            ::poll(&fd, 1, 20);
            while (xcb_generic_event_t *event = xcb_poll_for_event(conn_)) {
                handle(event);
                free(event);
            }
            xcb_flush(conn_);
        }
    }

    void handle(xcb_generic_event_t *event) {
        switch (event->response_type & 0x7F) {
        case XCB_SELECTION_REQUEST: {
            const auto request = *reinterpret_cast<xcb_selection_request_event_t *>(event);
            if (request.target == lateTarget_ && !heldOnce_) {
                heldOnce_ = true;
                held_ = request;
                return;
            }
            if (held_) {
                answer(*held_, late_, true);
                held_.reset();
            }
            if (oneAtATime_ && !transfers_.empty()) {
                waiting_.push_back(request);
            } else {
                serve(request);
            }
            return;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto &notify = *reinterpret_cast<xcb_property_notify_event_t *>(event);
            auto it = transfers_.find({notify.window, notify.atom});
            if (notify.state != XCB_PROPERTY_DELETE || it == transfers_.end()) {
                return;
            }
            Transfer &transfer = it->second;
            if (transfer.late) {
                ++lateDeletions_;
            }
            if (transfer.incr && !transfer.lastSent) {
                const size_t size = std::min(kPiece, transfer.data.size() - transfer.sent);
                xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, notify.window, notify.atom, utf8_, 8,
                                    static_cast<uint32_t>(size), transfer.data.data() + transfer.sent);
                transfer.sent += size;
                transfer.lastSent = size == 0;
                return;
            }
            if (transfer.late) {
                lateDone_ = true;
            }
            transfers_.erase(it);
            while (transfers_.empty() && !waiting_.empty()) {
                const xcb_selection_request_event_t next = waiting_.front();
                waiting_.pop_front();
                serve(next);
            }
            return;
        }
        default:
            return;
        }
    }

    void serve(const xcb_selection_request_event_t &request) {
        if (request.target == targets_) {
            const xcb_atom_t list[] = {targets_, utf8_, XCB_ATOM_STRING, lateTarget_};
            answerWith(request, XCB_ATOM_ATOM, 32, 4, list, false);
        } else if (request.target == utf8_) {
            answer(request, current_, false);
        } else if (request.target == XCB_ATOM_STRING) {
            answer(request, third_, false);
        } else {
            notify(request, XCB_NONE);
        }
    }

    void answer(const xcb_selection_request_event_t &request, const std::string &bytes, bool late) {
        if (bytes.size() <= kPiece) {
            answerWith(request, utf8_, 8, static_cast<uint32_t>(bytes.size()), bytes.data(), late);
            return;
        }
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        watch(request.requestor);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1, &size);
        transfers_[{request.requestor, request.property}] = Transfer{bytes, true, 0, false, late};
        notify(request, request.property);
    }

    // A plain answer, finished when the requester deletes it.
    void answerWith(const xcb_selection_request_event_t &request, xcb_atom_t type, uint8_t format, uint32_t count,
                    const void *data, bool late) {
        watch(request.requestor);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, type, format, count,
                            data);
        transfers_[{request.requestor, request.property}] = Transfer{{}, false, 0, false, late};
        notify(request, request.property);
    }

    void watch(xcb_window_t requestor) {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, &mask);
    }

    void notify(const xcb_selection_request_event_t &request, xcb_atom_t property) {
        quillon::test::notifyRequestor(conn_, request, property);
    }

    const bool oneAtATime_;
    const std::string late_, current_, third_;
    xcb_connection_t *conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0, utf8_ = 0, lateTarget_ = 0;
    bool owning_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lateDone_{false};
    std::atomic<int> lateDeletions_{0};
    // Owner thread only.
    bool heldOnce_ = false;
    std::optional<xcb_selection_request_event_t> held_;
    std::deque<xcb_selection_request_event_t> waiting_;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
};

// Another program's plain read of STRING, waiting up to waitMs for the owner.
std::optional<std::string> readAsAnotherProgram(const std::string &display, int waitMs) {
    xcb_connection_t *conn = xcb_connect(display.c_str(), nullptr);
    std::optional<std::string> bytes;
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return bytes;
    }
    const xcb_window_t window = quillon::test::createTestWindow(conn);
    const xcb_atom_t property = quillon::test::internTestAtom(conn, "OTHER_PROGRAM_PASTE");
    xcb_convert_selection(conn, window, quillon::test::internTestAtom(conn, "CLIPBOARD"), XCB_ATOM_STRING, property,
                          XCB_CURRENT_TIME);
    xcb_flush(conn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        ::poll(&fd, 1, 20);
        while (xcb_generic_event_t *event = xcb_poll_for_event(conn)) {
            if ((event->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
                answered = true;
                if (reinterpret_cast<xcb_selection_notify_event_t *>(event)->property != XCB_NONE) {
                    xcb_get_property_reply_t *reply = xcb_get_property_reply(
                        conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
                        nullptr);
                    if (reply) {
                        bytes.emplace(static_cast<const char *>(xcb_get_property_value(reply)),
                                      static_cast<size_t>(xcb_get_property_value_length(reply)));
                    }
                    free(reply);
                }
            }
            free(event);
        }
    }
    xcb_disconnect(conn);
    return bytes;
}

TEST(X11SelectionLateAnswerTest, AnAnswerAfterTheReadWasGivenUpIsTakenToItsEndAndFreesTheOwner) {
    quillon::test::XvfbDisplay server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    struct Case {
        const char *name;
        size_t lateSize;
        bool oneAtATime;
    };
    const Case cases[] = {
        {"plain late answer, owner serving one at a time", 100, true},
        {"plain late answer, owner serving all at once", 100, false},
        {"INCR late answer, owner serving one at a time", 5 * LateAnsweringOwner::kPiece + 123, true},
        {"INCR late answer, owner serving all at once", 5 * LateAnsweringOwner::kPiece + 123, false},
    };
    // The next read's answer goes by INCR too: pieces of the two transfers
    // mixed would show in its bytes.
    const std::string current = patterned(3 * LateAnsweringOwner::kPiece + 7, 'a');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> offers{0};
        X11Selection::Handlers handlers;
        handlers.foreignOwner = [&offers](uint64_t, std::vector<std::string> targets) {
            for (const std::string &target : targets) {
                if (target == LateAnsweringOwner::kLateTarget) {
                    ++offers;
                }
            }
        };
        X11Selection::Timing timing;
        timing.readTimeoutMs = 2000;
        timing.incrStallMs = 3000;
        auto selection = X11Selection::open(server.display().c_str(), handlers, timing);
        ASSERT_TRUE(selection);
        LateAnsweringOwner owner(server.display(), c.oneAtATime, patterned(c.lateSize, 'A'), current, "third");
        ASSERT_TRUE(owner.owning());
        // The reader has read the owner's TARGETS: the owner is idle again.
        ASSERT_TRUE(quillon::test::waitForSelection([&] { return offers.load() == 1; }, 5000));

        EXPECT_FALSE(selection->read(LateAnsweringOwner::kLateTarget, 200).has_value());
        // Its request makes the owner answer the one given up first.
        const std::string next = selection->read("UTF8_STRING", 5000).value_or("<none>");
        EXPECT_EQ(current.size(), next.size());
        EXPECT_TRUE(next == current);
        EXPECT_TRUE(quillon::test::waitForSelection([&] { return owner.lateDone(); }, 3000));
        EXPECT_EQ(LateAnsweringOwner::deletionsToEnd(c.lateSize), owner.lateDeletions());
        EXPECT_EQ("third", readAsAnotherProgram(server.display(), 2000).value_or("<none>"));
    }
}

} // namespace
