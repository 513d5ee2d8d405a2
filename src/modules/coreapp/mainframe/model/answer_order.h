#pragma once

// The order of the answers that refresh one list (or one record) of the main
// window. Requests overlap and the business API answers them in any order, so
// each request takes a ticket when it is sent, and its answer is raised only
// when no answer of a later request for the same list was raised before it: a
// slow answer never puts back what a newer one replaced, and the newest
// request's answer wins.
//
//   const AnswerOrder::Ticket ticket = order.take();                  // request sent
//   ...
//   const auto kind = failed ? AnswerOrder::Kind::BareFailure : AnswerOrder::Kind::List;
//   if (order.admit(&eventDeviceList, "", ticket, kind)) {            // its answer
//       eventDeviceList.notify(nullptr, payload);
//   }
//
// Only a successful answer is the list's content. A failure says nothing of
// the list: it never counts as the newest answer, so the slower answer of an
// older request still comes, and it never replaces a list the window shows.
// A failure whose payload says so (a failed flag, the answer's own code) is
// raised, so that the asker hears of it; one whose payload cannot be told
// from an empty list is raised only while no list was shown. A notice of
// changes the server pushes is no answer to any request and is not ordered:
// only content that replaces the whole list could supersede a refresh of it.
//
// A list is named by the event that carries it and a key within it (a device
// id, a caller's tag, say), so the lists of two devices, the answers of two
// callers and two kinds of query do not hold each other back.
// GUI thread only, where the model sends its requests and raises its events.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

class AnswerOrder {
public:
    using Ticket = uint64_t;

    enum class Kind {
        // A successful answer: the whole list.
        List,
        // A failure its payload tells (a failed flag, the answer's own code):
        // the window keeps the list it shows.
        MarkedFailure,
        // A failure whose payload looks like an empty list.
        BareFailure,
    };

    Ticket take() { return ++last_; }
    // True when the answer of the request that took `ticket` may be raised.
    // A list becomes the list's newest; a failure never does.
    bool admit(const void *list, const std::string &key, Ticket ticket, Kind kind);

private:
    Ticket last_ = 0;
    // The ticket of the list last raised per list (none: nothing shown yet).
    std::map<std::pair<const void *, std::string>, Ticket> shown_;
};
