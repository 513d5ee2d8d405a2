#pragma once

// A clipboard manager as the desktops that keep a clipboard history run one,
// on a connection and thread of its own: it reads every new owner's targets
// and their bytes, then takes the clipboard itself and serves what it read,
// at once or takeDelayMs later. Offers that need INCR are not kept (the tests
// give it small ones).
//
//   quillon::test::ClipboardManagerProgram manager(display, 120);   // takes 120 ms after it read
//   ... a program copies ...
//   EXPECT_TRUE(waitFor([&] { return manager.takings() == 1; }));
//
//   quillon::test::ClipboardManagerProgram held(display, ClipboardManagerProgram::kWhenTold);
//   ... a program copies; held.captures() == 1 once it read it ...
//   held.takeNow();   // takes what it read, when the test says
//
// Threading rule: constructed and destroyed on the test's thread; the
// counters and takeNow may be used from any thread.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "x11_test_program.h"

namespace quillon::test {

class ClipboardManagerProgram {
public:
    ClipboardManagerProgram(const std::string &display, int takeDelayMs) : delay_(takeDelayMs) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        window_ = createTestWindow(conn_);
        clipboard_ = internTestAtom(conn_, "CLIPBOARD");
        targets_ = internTestAtom(conn_, "TARGETS");
        incr_ = internTestAtom(conn_, "INCR");
        property_ = internTestAtom(conn_, "MANAGER_READ");
        for (const char *name : {"TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"}) {
            skipped_.insert(internTestAtom(conn_, name));
        }
        skipped_.insert(targets_);
        const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
        xfixesEvent_ = xfixes ? xfixes->first_event : 0;
        free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
        xcb_xfixes_select_selection_input(conn_, window_, clipboard_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        xcb_flush(conn_);
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardManagerProgram() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(conn_);
    }
    ClipboardManagerProgram(const ClipboardManagerProgram &) = delete;
    ClipboardManagerProgram &operator=(const ClipboardManagerProgram &) = delete;

    // How often it took the clipboard with what it had read.
    int takings() const { return takings_.load(); }
    // How often it read a new owner's offer whole.
    int captures() const { return captures_.load(); }

    // A take delay that waits for takeNow: a manager as late as the test needs.
    static constexpr int kWhenTold = -1;
    // Takes what it read last (once it has read something).
    void takeNow() { takeAsked_ = true; }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        xcb_atom_t type = XCB_NONE;
        uint8_t format = 8;
        std::string bytes;
    };

    void run() {
        while (!stop_) {
            pump(10);
            if (ownerChanged_) {
                ownerChanged_ = false;
                capture();
            }
            if (takeAt_ && Clock::now() >= *takeAt_) {
                takeAt_.reset();
                take();
            }
            if (takeAsked_ && !captured_.empty()) {
                takeAsked_ = false;
                take();
            }
        }
    }
    // Handles the events that come within ms (or are there already).
    void pump(int ms) {
        xcb_flush(conn_);
        pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
        ::poll(&fd, 1, ms);
        while (xcb_generic_event_t *event = xcb_poll_for_event(conn_)) {
            handle(event);
            free(event);
        }
    }
    void handle(xcb_generic_event_t *event) {
        const uint8_t type = event->response_type & 0x7F;
        if (xfixesEvent_ && type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto *notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t *>(event);
            if (notify->owner != window_ && notify->owner != XCB_NONE) {
                // Another program copied: read it (anew), take it later.
                ownerChanged_ = true;
                takeAt_.reset();
            }
            return;
        }
        switch (type) {
        case XCB_SELECTION_NOTIFY:
            answer_ = *reinterpret_cast<xcb_selection_notify_event_t *>(event);
            return;
        case XCB_SELECTION_CLEAR:
            owning_ = false;
            return;
        case XCB_SELECTION_REQUEST:
            serve(*reinterpret_cast<xcb_selection_request_event_t *>(event));
            return;
        default:
            return;
        }
    }
    void serve(const xcb_selection_request_event_t &request) {
        const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
        if (!owning_) {
            notifyRequestor(conn_, request, XCB_NONE);
        } else if (request.target == targets_) {
            std::vector<xcb_atom_t> list{targets_};
            for (const auto &entry : served_) {
                list.push_back(entry.first);
            }
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<uint32_t>(list.size()), list.data());
            notifyRequestor(conn_, request, property);
        } else if (auto found = served_.find(request.target); found != served_.end()) {
            const Held &held = found->second;
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, held.type, held.format,
                                static_cast<uint32_t>(held.bytes.size() / (held.format / 8)), held.bytes.data());
            notifyRequestor(conn_, request, property);
        } else {
            notifyRequestor(conn_, request, XCB_NONE);
        }
        xcb_flush(conn_);
    }
    // The current owner's answer for a target; none when refused or too slow.
    std::optional<Held> read(xcb_atom_t target) {
        answer_.reset();
        xcb_convert_selection(conn_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!answer_ && !stop_ && Clock::now() < deadline) {
            pump(10);
        }
        if (!answer_ || answer_->property == XCB_NONE) {
            return std::nullopt;
        }
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
        if (!reply) {
            return std::nullopt;
        }
        Held held{reply->type, reply->format ? reply->format : uint8_t{8},
                  std::string(static_cast<const char *>(xcb_get_property_value(reply)),
                              static_cast<size_t>(xcb_get_property_value_length(reply)))};
        free(reply);
        if (held.type == incr_) {
            return std::nullopt;
        }
        return held;
    }
    // A new owner that gives nothing readable leaves what was read before:
    // a manager keeps its history.
    void capture() {
        const std::optional<Held> list = read(targets_);
        if (!list || list->format != 32) {
            return;
        }
        std::vector<xcb_atom_t> targets(list->bytes.size() / 4);
        std::memcpy(targets.data(), list->bytes.data(), targets.size() * 4);
        std::map<xcb_atom_t, Held> captured;
        for (xcb_atom_t target : targets) {
            if (ownerChanged_ || stop_) {
                return; // a newer copy is read instead
            }
            if (skipped_.count(target) == 0) {
                if (std::optional<Held> held = read(target)) {
                    captured[target] = std::move(*held);
                }
            }
        }
        if (!captured.empty()) {
            captured_ = std::move(captured);
            ++captures_;
            if (delay_ >= 0) {
                takeAt_ = Clock::now() + std::chrono::milliseconds(delay_);
            }
        }
    }
    void take() {
        served_ = captured_;
        owning_ = true;
        xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
        owning_ = owner && owner->owner == window_;
        free(owner);
        takings_ += owning_ ? 1 : 0;
    }

    const int delay_;
    xcb_connection_t *conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0, property_ = 0;
    std::set<xcb_atom_t> skipped_;
    uint8_t xfixesEvent_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> takings_{0};
    std::atomic<int> captures_{0};
    std::atomic<bool> takeAsked_{false};
    // The thread's own from here on.
    bool ownerChanged_ = false;
    bool owning_ = false;
    std::optional<Clock::time_point> takeAt_;
    std::optional<xcb_selection_notify_event_t> answer_;
    std::map<xcb_atom_t, Held> captured_;
    std::map<xcb_atom_t, Held> served_;
};

} // namespace quillon::test
