#pragma once

// The peer's text-channel messages that the GUI thread handles, handed over
// from worker thread 1. Answers and reports arrive there whole and in order,
// bounded by the memory they hold while the window's thread is busy, never by
// their count; past the bound the hand-over is cut and `lost` runs in order
// after the last message that arrived. A quality report, which a later one
// replaces, waits only as the latest.
//
//   PeerTextHandOver handOver(64u << 20, post, dispatch, lost);
//   handOver.hand(message, bytes);   // worker thread 1
//
// Threading rule: hand from any thread; `post` puts a task on the GUI thread,
// where `dispatch` and `lost` run. Tasks already posted do nothing once the
// hand-over is gone.
#include <cstddef>
#include <functional>
#include <memory>

namespace zq_pb {
class Message;
}

class PeerTextHandOver {
public:
    using Post = std::function<void(const std::function<void()> &)>;
    using Dispatch = std::function<void(const zq_pb::Message &)>;

    PeerTextHandOver(size_t maxWaitingBytes, Post post, Dispatch dispatch, std::function<void()> lost);
    ~PeerTextHandOver();
    PeerTextHandOver(const PeerTextHandOver &) = delete;
    PeerTextHandOver &operator=(const PeerTextHandOver &) = delete;

    // `bytes`: the message's size as received.
    void hand(std::shared_ptr<const zq_pb::Message> message, size_t bytes);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
