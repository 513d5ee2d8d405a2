#include "modules/coreapp/mainframe/model/answer_order.h"

bool AnswerOrder::admit(const void *list, const std::string &key, Ticket ticket) {
    Ticket &shown = shown_[{list, key}];
    if (ticket < shown) {
        return false;
    }
    shown = ticket;
    return true;
}

void AnswerOrder::supersede(const void *list, const std::string &key) {
    shown_[{list, key}] = take();
}
