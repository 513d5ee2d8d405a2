#include "modules/coreapp/control/model/peer_text_hand_over.h"

#include <utility>

#include "base/thread_annotations.h"
#include "main.pb.h"
#include "modules/coreapp/streamer/ordered_ui_queue.h"

// What the posted tasks reach: they hold it weakly, so that a task still
// queued when the hand-over goes does nothing.
struct PeerTextHandOver::Shared : std::enable_shared_from_this<Shared> {
    Shared(size_t max, Post p, Dispatch d, std::function<void()> l)
        : maxWaitingBytes(max), post(std::move(p)), dispatch(std::move(d)), lost(std::move(l)) {}

    const size_t maxWaitingBytes;
    const Post post;
    const Dispatch dispatch;
    const std::function<void()> lost;
    // The queue's turns hold it weakly: the queue keeps its scheduler, and a
    // strong hold there would keep it forever.
    OrderedUiQueue queue{[this] {
        std::weak_ptr<Shared> weak = weak_from_this();
        post([weak] {
            if (std::shared_ptr<Shared> alive = weak.lock()) {
                alive->queue.runTurn();
            }
        });
    }};
    base::Mutex mutex;
    // The quality report waiting for the GUI thread, if one waits.
    std::shared_ptr<const zq_pb::Message> latestQuality GUARDED_BY(mutex);
};

PeerTextHandOver::PeerTextHandOver(size_t maxWaitingBytes, Post post, Dispatch dispatch, std::function<void()> lost)
    : shared_(std::make_shared<Shared>(maxWaitingBytes, std::move(post), std::move(dispatch), std::move(lost))) {}

PeerTextHandOver::~PeerTextHandOver() = default;

void PeerTextHandOver::hand(std::shared_ptr<const zq_pb::Message> message, size_t bytes) {
    Shared *shared = shared_.get();
    // A quality report states the peer's level as it is now: one that waits
    // is replaced by a later one, and a storm of them costs one task.
    if (message->which_case() == zq_pb::Message::kReportQosStats) {
        bool waiting = false;
        {
            base::MutexLock lock(shared->mutex);
            waiting = shared->latestQuality != nullptr;
            shared->latestQuality = std::move(message);
        }
        if (!waiting) {
            shared->queue.push([shared] {
                std::shared_ptr<const zq_pb::Message> latest;
                {
                    base::MutexLock lock(shared->mutex);
                    latest = std::move(shared->latestQuality);
                }
                if (latest) {
                    shared->dispatch(*latest);
                }
            });
        }
        return;
    }
    shared->queue.pushStream(
        {0, 0}, bytes, shared->maxWaitingBytes, [shared, message = std::move(message)] { shared->dispatch(*message); },
        [shared] { shared->lost(); }, "peer text message");
}
