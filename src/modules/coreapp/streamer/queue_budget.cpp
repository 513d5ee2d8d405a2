#include "modules/coreapp/streamer/queue_budget.h"

std::shared_ptr<void> QueueBudget::take(const std::shared_ptr<QueueBudget> &budget, size_t bytes) {
    const size_t itemsBefore = budget->items_.fetch_add(1);
    const size_t bytesBefore = budget->bytes_.fetch_add(bytes);
    const bool fits = itemsBefore < budget->maxItems_ && (bytesBefore == 0 || bytesBefore + bytes <= budget->maxBytes_);
    if (!fits) {
        budget->giveBack(bytes);
        budget->refused_.fetch_add(1);
        return nullptr;
    }
    // The share points at a token, not at data: only its deleter matters, and
    // it keeps the budget, since a task may outlive whoever made it.
    static char token;
    return std::shared_ptr<void>(&token, [budget, bytes](void *) { budget->giveBack(bytes); });
}

void QueueBudget::giveBack(size_t bytes) {
    items_.fetch_sub(1);
    bytes_.fetch_sub(bytes);
}
