#pragma once

// The renders other programs' pastes wait for: one per offer (the clipboard's
// sequence number) and format, however many targets and requesters ask for
// it. Each offer renders on a serial job group of its own on the clipboard's
// pool, so its owner is asked for one format at a time, in the order asked,
// never for a second while it renders the first (the owner may pump messages
// while it renders, and a nested request would overtake the first). A render
// never holds the clipboard open, so the owner can replace its offer
// meanwhile: the requesters of a replaced offer are refused at once, its
// queued renders dropped, and its render in progress is waited for later
// (the thread that replaces the offer may be the very thread that renders).
// A failed render is remembered for its offer: a requester's fallback target
// of the same format is refused at once too.
//
//   MultiTask::JobPool pool("x11 clipboard", 4);
//   RenderFetches fetches(store, pool);
//   fetches.fetch(store->sequenceNumber(), kCfUnicodeText, [](std::shared_ptr<const std::string> bytes) { ... });
//   fetches.offerChanged(store->sequenceNumber());   // after every change of the offer
//   fetches.stop();                                   // refuses the rest, waits for every render
//
// Threading rule: every call is safe from any thread and returns at once,
// except stop(), which waits for the renders still in progress (each ends when
// its owner answers or its window goes). Answers run on a job's thread or the
// caller's and must not block. Every requester shares the clipboard's own
// bytes (null: refused), which are never changed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/multitask/job_pool.h"
#include "base/thread_annotations.h"

namespace platform {
class ClipboardStore;
}

namespace platform::x11 {

class RenderFetches {
public:
    using Answer = std::function<void(std::shared_ptr<const std::string> bytes)>;

    // The pool outlives this object.
    RenderFetches(std::shared_ptr<ClipboardStore> store, MultiTask::JobPool &pool);
    ~RenderFetches();
    RenderFetches(const RenderFetches &) = delete;
    RenderFetches &operator=(const RenderFetches &) = delete;

    // The format's bytes as the offer of that sequence number holds them,
    // rendered once for every requester that asks while it renders.
    void fetch(uint32_t sequence, uint32_t format, Answer answer) EXCLUDES(mutex_);
    // The offer is now the one of this sequence number: older ones are gone.
    void offerChanged(uint32_t sequence) EXCLUDES(mutex_);
    // Refuses everyone still waiting, starts nothing more and waits for the
    // renders in progress.
    void stop() EXCLUDES(mutex_);

    // Offers whose renders are queued or in progress, replaced ones included:
    // for tests.
    size_t offersRendering() const EXCLUDES(mutex_);

private:
    struct Fetch {
        std::vector<Answer> waiting;
    };
    struct Offer {
        std::unique_ptr<MultiTask::JobGroup> renders;
        std::map<uint32_t, std::shared_ptr<Fetch>> fetches; // by format
        std::set<uint32_t> failed;
    };

    void render(uint32_t sequence, uint32_t format, const std::shared_ptr<Fetch> &fetch,
                const MultiTask::CancelToken &cancel) EXCLUDES(mutex_);
    // Refuses the offer's requesters and cancels its renders; the group joins
    // the retired ones, waited for once idle or at stop.
    void retireLocked(Offer &offer, std::vector<Answer> &refused) REQUIRES(mutex_);
    std::vector<std::unique_ptr<MultiTask::JobGroup>> takeIdleRetiredLocked() REQUIRES(mutex_);

    const std::shared_ptr<ClipboardStore> store_;
    MultiTask::JobPool &pool_;
    mutable base::Mutex mutex_;
    std::map<uint32_t, Offer> offers_ GUARDED_BY(mutex_); // by sequence number
    // The newest offer announced: a fetch for an older one is refused.
    uint32_t latest_ GUARDED_BY(mutex_) = 0;
    std::vector<std::unique_ptr<MultiTask::JobGroup>> retired_ GUARDED_BY(mutex_);
    bool stopped_ GUARDED_BY(mutex_) = false;
};

} // namespace platform::x11
