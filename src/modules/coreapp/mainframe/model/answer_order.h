#pragma once

// The order of the answers that refresh one list (or one record) of the main
// window. Requests overlap and the business API answers them in any order, so
// each request takes a ticket when it is sent, and its answer is raised only
// when no answer of a later request for the same list was raised before it: a
// slow answer never puts back what a newer one replaced, and the newest
// request's answer wins.
//
//   const AnswerOrder::Ticket ticket = order.take();          // request sent
//   ...
//   if (order.admit(&eventDeviceList, "", ticket)) {          // its answer
//       eventDeviceList.notify(nullptr, payload);
//   }
//
// A list is named by the event that carries it and a key within it (a device
// id, say), so the lists of two devices do not hold each other back.
// GUI thread only, where the model sends its requests and raises its events.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

class AnswerOrder {
public:
    using Ticket = uint64_t;

    Ticket take() { return ++last_; }
    // True when the answer of the request that took `ticket` may be raised;
    // from then on it is the list's newest.
    bool admit(const void *list, const std::string &key, Ticket ticket);
    // Content the server pushed is newer than the answer of every request
    // already sent for the list.
    void supersede(const void *list, const std::string &key);

private:
    Ticket last_ = 0;
    // The ticket of the answer last raised per list.
    std::map<std::pair<const void *, std::string>, Ticket> shown_;
};
