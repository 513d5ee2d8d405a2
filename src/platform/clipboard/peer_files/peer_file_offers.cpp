#include "platform/clipboard/peer_files/peer_file_offers.h"

#include <algorithm>
#include <set>

#include "platform/clipboard/peer_files/file_uri_lists.h"

namespace platform {

PeerFileOffers::PeerFileOffers()
    : pool_(std::make_unique<MultiTask::JobPool>("peer files", kThreads)),
      endings_(std::make_unique<MultiTask::JobGroup>(*pool_)) {}

PeerFileOffers::~PeerFileOffers() {
    shutdown();
}

PeerFileOffers::Ending &PeerFileOffers::Ending::operator=(Ending &&other) noexcept {
    if (this != &other) {
        end();
        owner_ = other.owner_;
        offer_ = std::move(other.offer_);
    }
    return *this;
}

void PeerFileOffers::Ending::end() {
    if (offer_) {
        owner_->retire(std::move(offer_));
    }
}

PeerFileOffers::Ending PeerFileOffers::objectSet(IDataObject *object, const FileGroupFormats &formats,
                                                 std::chrono::milliseconds timeout) {
    // Asked of the object itself: the clipboard lists only the formats plain
    // readers can take as a block, never the contents, which come as streams.
    const auto offers = [object](uint32_t format, uint32_t tymed) {
        FORMATETC asked{format, std::nullopt, DVASPECT_CONTENT, -1, tymed};
        return object->QueryGetData(&asked) == S_OK;
    };
    const bool offered =
        object && offers(formats.descriptors, TYMED_HGLOBAL) && offers(formats.contents, TYMED_ISTREAM);
    OwnerThreadPost owner = offered ? postToCurrentThread() : OwnerThreadPost();
    // Ended after the lock: a request of it answered with nothing may come
    // back here.
    base::MutexLock lock(mutex_);
    if (stopped_) {
        return {};
    }
    Ending previous(this, takeOffer());
    if (offered) {
        // Made under the lock: the pool it posts to is not going meanwhile.
        offer_ = std::make_unique<PeerFileOffer>(ComPtr<IDataObject>(object), formats, std::move(owner), timeout,
                                                 *pool_, ++offers_);
        object_ = object;
    }
    return previous;
}

namespace {

// Whether the file lies below the folder (a mount's folder, never empty).
bool liesIn(const std::filesystem::path &file, const std::filesystem::path &folder) {
    if (folder.empty() || !file.is_absolute()) {
        return false;
    }
    const std::filesystem::path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

} // namespace

PeerFileOffers::Ending PeerFileOffers::clipboardHolds(IDataObject *current,
                                                      const std::vector<std::filesystem::path> &listed) {
    base::MutexLock lock(mutex_);
    if (offer_ && current != object_) {
        const std::filesystem::path folder = offer_->folder();
        const bool named = std::any_of(listed.begin(), listed.end(),
                                       [&folder](const std::filesystem::path &file) { return liesIn(file, folder); });
        if (!named) {
            return Ending(this, takeOffer());
        }
    }
    return {};
}

bool PeerFileOffers::listsOwnCopy(const std::vector<std::filesystem::path> &files) const {
    std::vector<std::filesystem::path> own;
    {
        base::MutexLock lock(mutex_);
        if (!offer_) {
            return false;
        }
        own = offer_->listed();
    }
    const auto normalised = [](const std::vector<std::filesystem::path> &paths) {
        std::set<std::filesystem::path> set;
        for (const std::filesystem::path &path : paths) {
            // A folder named with a trailing separator is the same folder.
            std::filesystem::path normal = path.lexically_normal();
            if (!normal.has_filename() && normal.has_parent_path()) {
                normal = normal.parent_path();
            }
            set.insert(std::move(normal));
        }
        return set;
    };
    // Never mounted: no program was given a path into it.
    return !own.empty() && normalised(files) == normalised(own);
}

std::vector<std::filesystem::path> PeerFileOffers::withoutEnded(const std::vector<std::filesystem::path> &files) const {
    std::vector<std::filesystem::path> kept;
    base::MutexLock lock(mutex_);
    for (const std::filesystem::path &file : files) {
        const bool inEnded = std::any_of(ended_.begin(), ended_.end(),
                                         [&file](const std::filesystem::path &folder) { return liesIn(file, folder); });
        if (!inEnded) {
            kept.push_back(file);
        }
    }
    return kept;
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

void PeerFileOffers::end(IDataObject *object) {
    std::unique_ptr<PeerFileOffer> ended;
    base::MutexLock lock(mutex_);
    // object_ stays the offer's while another program lists its files: the
    // offer holds the object, so no other object has its address meanwhile.
    if (object && object == object_) {
        ended = takeOffer();
    }
    lock.unlock();
    retire(std::move(ended));
}

void PeerFileOffers::shutdown() {
    std::unique_ptr<PeerFileOffer> ended;
    {
        base::MutexLock lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        ended = takeOffer();
    }
    retire(std::move(ended));
    {
        // An offer another thread took out just before is handed over first.
        base::MutexLock lock(mutex_);
        lock.wait(retired_, [this] {
            mutex_.assertHeld();
            return retiring_ == 0;
        });
    }
    // Those whose freeing has not started are freed here, the others waited
    // for: every read answered, every mount detached and its thread joined.
    endings_->cancelAndWait();
    endings_.reset();
    // Nothing posts any more: the pool's threads end here, not at exit.
    pool_.reset();
}

std::unique_ptr<PeerFileOffer> PeerFileOffers::takeOffer() {
    object_ = nullptr;
    if (offer_) {
        ++retiring_;
        // Mounted or not: a folder only exists once mounted.
        std::filesystem::path folder = offer_->folder();
        if (!folder.empty()) {
            ended_.push_back(std::move(folder));
            if (ended_.size() > kEndedKept) {
                ended_.pop_front();
            }
        }
    }
    return std::move(offer_);
}

void PeerFileOffers::retire(std::unique_ptr<PeerFileOffer> offer) {
    if (!offer) {
        return;
    }
    offer->end();
    // Held by the job; freed where the job is dropped should it never run.
    auto held = std::make_shared<std::unique_ptr<PeerFileOffer>>(std::move(offer));
    endings_->post([held](const MultiTask::CancelToken &) { held->reset(); });
    {
        base::MutexLock lock(mutex_);
        --retiring_;
    }
    retired_.notify_all();
}

} // namespace platform
