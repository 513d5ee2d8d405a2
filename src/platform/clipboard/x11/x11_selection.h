#pragma once

// The CLIPBOARD selection of an X display, spoken on a connection and a thread
// of its own: taking it with a list of targets and answering other programs'
// requests (TARGETS, TIMESTAMP, the offered targets, INCR for what exceeds the
// server's request size, a refusal for anything else), reading another
// program's offer (INCR included) with a time-out, and XFixes owner-change
// events. PRIMARY is never touched.
//
//   auto selection = X11Selection::open(nullptr, handlers);   // $DISPLAY
//   selection->own({"UTF8_STRING", "text/html"});            // handlers.serve answers each request
//   std::optional<std::string> html = selection->read("text/html", 5000);   // another program's offer
//
// Threading rule: every public call is safe from any thread and never waits on
// the X server, except read(), which waits (without delivering messages) for
// the owner's answer up to its time-out, waitApplied(), which waits as long
// for the selection thread, and shutdown(), which joins the thread. The
// handlers run on the selection thread and must not block: serve hands its
// work elsewhere and answers through the callback, from any thread; an answer
// after shutdown is dropped. The thread's state is its own; only the command
// queue and the reads callers wait for are shared, each under its lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/x11/x11_format_map.h"

namespace platform::x11 {

// How long the selection waits for others.
struct SelectionTiming {
    // A read of another program's offer, and the pause between two of its
    // INCR pieces; a requester that stops taking our INCR pieces.
    uint32_t readTimeoutMs = 5000;
    uint32_t incrStallMs = 10000;
    // The longest a request waits for serve's answer before it is refused.
    uint32_t serveTimeoutMs = 35000;
    // A client that read our offer and takes the clipboard within this long
    // of its last read is a clipboard manager keeping what it just read
    // (they take it within a second or two); one that takes it later, with
    // the same bytes, made a copy of its own (an editor that pasted them and
    // is copied from).
    uint32_t readerTakeMs = 5000;
    // The clock those reads and takings are timed on (steady_clock when
    // empty): tests move it on instead of waiting.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class X11Selection {
public:
    using Answer = std::function<void(std::optional<std::string> bytes)>;
    struct Handlers {
        // Another program asked for one of the offered targets: answer once
        // with its bytes, or std::nullopt to refuse.
        std::function<void(const std::string &target, Answer answer)> serve;
        // Another program took the clipboard (generation counts every change
        // of owner, ours included); targets are its TARGETS, empty when it
        // gave none or the clipboard has no owner.
        std::function<void(uint64_t generation, std::vector<std::string> targets)> foreignOwner;
        // The connection to the display broke (the server went away): the
        // selection is gone for good, every read ends at once from now on.
        std::function<void(const std::string &cause)> lost;
    };
    using Timing = SelectionTiming;

    // Null when the display cannot be opened or has no XFixes extension.
    static std::unique_ptr<X11Selection> open(const char *display, Handlers handlers, Timing timing = {});
    virtual ~X11Selection() = default;

    // Takes CLIPBOARD with these targets (TARGETS and TIMESTAMP are always
    // answered); requests in flight for an earlier offer are still answered.
    // The generation moves on at once: an owner change seen before this call
    // is superseded by it, even while the taking itself is still on its way.
    virtual void own(std::vector<std::string> targets) = 0;
    // Waits until every taking and every update of the targets asked for
    // before this call has been made (the server holds this program as the
    // owner, or gave the clipboard to a newer owner; a request handled from
    // then on is answered with the targets asked for), at most timeoutMs:
    // false when the time ran out or the thread ended first. Never from the
    // selection's own handlers.
    virtual bool waitApplied(uint32_t timeoutMs) = 0;
    // While this program still owns CLIPBOARD, offers these targets from now
    // on without taking it anew (its contents went without a new owner).
    virtual void updateTargets(std::vector<std::string> targets) = 0;
    // The current owner's bytes for a target, or std::nullopt (refused, no
    // owner, this program is the owner, longer than maxBytes, the time-out
    // passed, or the connection is gone). A transfer given up half-way is
    // still taken to its end in the background without keeping its bytes, and
    // so is an answer that comes after the time-out, so the owner, who may
    // serve one requester at a time, is never left waiting.
    virtual std::optional<std::string> read(const std::string &target, uint32_t timeoutMs,
                                            size_t maxBytes = kMaxSelectionBytes) = 0;
    // The generation of the latest owner change seen.
    virtual uint64_t generation() const = 0;
    // Whether the owner of that change is a client that read one of this
    // program's offered targets while this program held the clipboard just
    // before (since another program last took it), and took the clipboard
    // within readerTakeMs of its last read: a clipboard manager taking what
    // it just read from here, not a copy made in another program.
    virtual bool ownerReadOurOffer(uint64_t generation) const {
        (void)generation;
        return false;
    }
    // Refuses every request still waiting, lets INCR transfers in progress
    // finish for a short while, gives the selection up and ends the thread.
    virtual void shutdown() = 0;
};

} // namespace platform::x11
