#include "platform/clipboard/peer_files/peer_file_offers.h"

#include <thread>

#include "platform/clipboard/peer_files/file_uri_lists.h"

namespace platform {

void PeerFileOffers::objectSet(IDataObject *object, const FileGroupFormats &formats,
                               std::chrono::milliseconds timeout) {
    // Asked of the object itself: the clipboard lists only the formats plain
    // readers can take as a block, never the contents, which come as streams.
    const auto offers = [object](uint32_t format, uint32_t tymed) {
        FORMATETC asked{format, std::nullopt, DVASPECT_CONTENT, -1, tymed};
        return object->QueryGetData(&asked) == S_OK;
    };
    std::shared_ptr<PeerFileOffer> next;
    if (object && offers(formats.descriptors, TYMED_HGLOBAL) && offers(formats.contents, TYMED_ISTREAM)) {
        next = std::make_shared<PeerFileOffer>(ComPtr<IDataObject>(object), formats, postToCurrentThread(), timeout);
    }
    std::shared_ptr<PeerFileOffer> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(offer_);
    offer_ = std::move(next);
    object_ = offer_ ? object : nullptr;
    // The previous offer's open files answer EIO from here on; its mount goes
    // (after the lock, as the previous offer is released last).
}

void PeerFileOffers::clipboardHolds(IDataObject *current) {
    std::shared_ptr<PeerFileOffer> stale;
    std::lock_guard<std::mutex> lock(mutex_);
    if (offer_ && current != object_) {
        stale = std::move(offer_);
        object_ = nullptr;
    }
}

std::vector<std::string> PeerFileOffers::targetsOf(IDataObject *object) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offer_ && object && object == object_ ? offer_->targets() : std::vector<std::string>();
}

bool PeerFileOffers::serve(const std::string &target, Answer answer) {
    if (target != kUriListTarget && target != kGnomeCopiedFilesTarget) {
        return false;
    }
    std::shared_ptr<PeerFileOffer> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files = offer_;
    }
    if (!files) {
        return false;
    }
    // Holding the offer, not this owner: the answer may come after it ended.
    std::thread([files, target, answer = std::move(answer)] { answer(files->render(target)); }).detach();
    return true;
}

void PeerFileOffers::clear() {
    std::shared_ptr<PeerFileOffer> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    ended = std::move(offer_);
    object_ = nullptr;
}

} // namespace platform
