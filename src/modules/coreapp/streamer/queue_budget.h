#pragma once

// How much one source may have waiting for a thread at a time: a number of
// items and their bytes. A peer that sends faster than the thread runs what it
// is given would otherwise queue without limit behind a busy window.
//
//   std::shared_ptr<void> share = QueueBudget::take(budget, bytes);
//   if (!share) { ...drop and log... }
//   post([share, payload] { ... });   // the share returns with the task
//
// Threading rule: any thread; the share returns when its last copy goes,
// whether the task ran or was dropped unrun with its queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class QueueBudget {
public:
    QueueBudget(size_t maxItems, size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}
    QueueBudget(const QueueBudget &) = delete;
    QueueBudget &operator=(const QueueBudget &) = delete;

    // A share of one item of `bytes`, or null when it would not fit beside
    // what is waiting (one item always fits an empty budget).
    static std::shared_ptr<void> take(const std::shared_ptr<QueueBudget> &budget, size_t bytes);

    // Items refused so far; a caller logs the first of a run and then every
    // thousandth, not each one.
    uint64_t refused() const { return refused_.load(); }
    size_t waitingItems() const { return items_.load(); }
    size_t waitingBytes() const { return bytes_.load(); }
    size_t maxItems() const { return maxItems_; }
    size_t maxBytes() const { return maxBytes_; }

private:
    void giveBack(size_t bytes);

    const size_t maxItems_;
    const size_t maxBytes_;
    std::atomic<size_t> items_{0};
    std::atomic<size_t> bytes_{0};
    std::atomic<uint64_t> refused_{0};
};

// Whether the `n`th refusal is one to log: the first and every thousandth.
inline bool refusalWorthLogging(uint64_t n) {
    return n == 1 || n % 1000 == 0;
}
