/*
 * Decides by ticket whether an answer may be raised, remembering only lists.
 */
#include "modules/coreapp/mainframe/model/answer_order.h"

bool AnswerOrder::admit(const void *list, const std::string &key, Ticket ticket, Kind kind) {
    switch (kind) {
    case Kind::MarkedFailure:
        return true;
    case Kind::BareFailure:
        return shown_.count({list, key}) == 0;
    case Kind::List:
        break;
    }
    // A new key starts at 0, below the first ticket, 1.
    Ticket &shown = shown_[{list, key}];
    if (ticket < shown) {
        return false;
    }
    shown = ticket;
    return true;
}
