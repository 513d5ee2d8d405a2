#pragma once

// The renders other programs' pastes wait for: one per offer (the clipboard's
// sequence number) and format, however many targets and requesters ask for
// it. Each render runs on a thread of its own, so a render that waits long on
// its owner keeps nothing else waiting; it never holds the clipboard open, so
// the owner can replace its offer meanwhile, and the requesters of a replaced
// offer are refused at once. A failed render is remembered for its offer: a
// requester's fallback target of the same format is refused at once too.
//
//   auto fetches = std::make_shared<RenderFetches>(store);
//   fetches->fetch(store->sequenceNumber(), kCfUnicodeText, [](std::shared_ptr<const std::string> bytes) { ... });
//   fetches->offerChanged(store->sequenceNumber());   // after every change of the offer
//
// Threading rule: every call is safe from any thread; answers run on the
// render's thread or the caller's and must not block. Every requester shares
// the clipboard's own bytes (null: refused), which are never changed. A render in flight keeps
// the table and the store alive (shared), never its owner: stop() returns at
// once, and the render's thread ends when the owner answers or goes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class ClipboardStore;
}

namespace platform::x11 {

class RenderFetches : public std::enable_shared_from_this<RenderFetches> {
public:
    using Answer = std::function<void(std::shared_ptr<const std::string> bytes)>;

    explicit RenderFetches(std::shared_ptr<ClipboardStore> store);

    // The format's bytes as the offer of that sequence number holds them,
    // rendered once for every requester that asks while it renders.
    void fetch(uint32_t sequence, uint32_t format, Answer answer);
    // The offer is now the one of this sequence number: older ones are gone.
    void offerChanged(uint32_t sequence);
    // Refuses everyone still waiting and starts nothing more.
    void stop();

private:
    struct Fetch {
        std::vector<Answer> waiting;
    };
    using Key = std::pair<uint32_t, uint32_t>; // sequence, format

    void render(Key key, std::shared_ptr<Fetch> fetch);

    std::shared_ptr<ClipboardStore> store_;
    std::mutex mutex_;
    std::map<Key, std::shared_ptr<Fetch>> fetches_;
    std::set<Key> failed_;
    bool stopped_ = false;
};

} // namespace platform::x11
