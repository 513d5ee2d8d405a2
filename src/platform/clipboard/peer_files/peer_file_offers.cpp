#include "platform/clipboard/peer_files/peer_file_offers.h"

#include "platform/clipboard/peer_files/file_uri_lists.h"

namespace platform {

PeerFileOffers::PeerFileOffers() : pool_("peer files", kThreads), endings_(pool_) {}

PeerFileOffers::~PeerFileOffers() {
    clear();
    // The ended offers: those whose freeing has not started are freed here,
    // the others waited for.
    endings_.cancelAndWait();
}

void PeerFileOffers::objectSet(IDataObject *object, const FileGroupFormats &formats,
                               std::chrono::milliseconds timeout) {
    // Asked of the object itself: the clipboard lists only the formats plain
    // readers can take as a block, never the contents, which come as streams.
    const auto offers = [object](uint32_t format, uint32_t tymed) {
        FORMATETC asked{format, std::nullopt, DVASPECT_CONTENT, -1, tymed};
        return object->QueryGetData(&asked) == S_OK;
    };
    std::unique_ptr<PeerFileOffer> next;
    if (object && offers(formats.descriptors, TYMED_HGLOBAL) && offers(formats.contents, TYMED_ISTREAM)) {
        next = std::make_unique<PeerFileOffer>(ComPtr<IDataObject>(object), formats, postToCurrentThread(), timeout,
                                               pool_, ++offers_);
    }
    // Ended after the lock: a request of it answered with nothing may come
    // back here.
    std::unique_ptr<PeerFileOffer> previous;
    base::MutexLock lock(mutex_);
    previous = std::move(offer_);
    offer_ = std::move(next);
    object_ = offer_ ? object : nullptr;
    lock.unlock();
    retire(std::move(previous));
}

void PeerFileOffers::clipboardHolds(IDataObject *current) {
    std::unique_ptr<PeerFileOffer> stale;
    base::MutexLock lock(mutex_);
    if (offer_ && current != object_) {
        stale = std::move(offer_);
        object_ = nullptr;
    }
    lock.unlock();
    retire(std::move(stale));
}

std::vector<std::string> PeerFileOffers::targetsOf(IDataObject *object) const {
    base::MutexLock lock(mutex_);
    return offer_ && object && object == object_ ? offer_->targets() : std::vector<std::string>();
}

bool PeerFileOffers::serve(const std::string &target, Answer answer) {
    if (target != kUriListTarget && target != kGnomeCopiedFilesTarget) {
        return false;
    }
    // Posted under the lock: the offer asked is the one standing, and its end
    // (after the lock) cancels the request or waits for it.
    base::MutexLock lock(mutex_);
    return offer_ && offer_->serve(target, std::move(answer));
}

void PeerFileOffers::clear() {
    std::unique_ptr<PeerFileOffer> ended;
    base::MutexLock lock(mutex_);
    ended = std::move(offer_);
    object_ = nullptr;
    lock.unlock();
    retire(std::move(ended));
}

void PeerFileOffers::retire(std::unique_ptr<PeerFileOffer> offer) {
    if (!offer) {
        return;
    }
    offer->end();
    // Held by the job; freed where the job is dropped should it never run.
    auto held = std::make_shared<std::unique_ptr<PeerFileOffer>>(std::move(offer));
    endings_.post([held](const MultiTask::CancelToken &) { held->reset(); });
}

} // namespace platform
