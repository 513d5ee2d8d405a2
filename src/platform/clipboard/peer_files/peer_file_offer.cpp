#include "platform/clipboard/peer_files/peer_file_offer.h"

#include <utility>

#include "base/log/log.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/clipboard/peer_files/mount_folders.h"

namespace platform {

void startPeerFiles() {
    if (auto missing = fuseUnavailableReason()) {
        LOG_WARN(LogModule::Clipboard) << "peer files: the peer's files will not be offered to this desktop: "
                                       << *missing;
        return;
    }
    const size_t cleaned = cleanStalePeerFileMounts();
    LOG_INFO(LogModule::Clipboard) << "peer files: offered through FUSE below " << peerFilesBaseFolder().string()
                                   << " (" << cleaned << " stale mounts cleaned)";
}

PeerFileOffer::PeerFileOffer(ComPtr<IDataObject> object, const FileGroupFormats &formats, OwnerThreadPost owner,
                             std::chrono::milliseconds timeout, MultiTask::JobPool &pool, uint64_t id)
    : id_(id), object_(std::move(object)), formats_(formats), owner_(std::move(owner)), timeout_(timeout), pool_(pool),
      requests_(pool, MultiTask::JobGroup::Order::Serial) {
    const auto missing = fuseUnavailableReason();
    available_ = !missing;
    // Said once per cause, not once per offer of a long session.
    static base::Mutex saidMutex;
    static std::string said;
    base::MutexLock lock(saidMutex);
    if (missing && *missing != said) {
        LOG_WARN(LogModule::Clipboard) << "peer files: the peer's files are not offered: " << *missing;
    }
    said = missing.value_or("");
}

PeerFileOffer::~PeerFileOffer() {
    end();
    // A request waiting for the descriptor list woke at the cancel.
    requests_.cancelAndWait();
    std::unique_ptr<DataObjectFiles> files;
    {
        base::MutexLock lock(mutex_);
        files = std::move(files_);
    }
    // Waits for the reads still running: they were told, and the object they
    // wait on was let go.
    files.reset();
}

void PeerFileOffer::end() {
    requests_.cancel();
    ComPtr<IDataObject> object;
    base::MutexLock lock(mutex_);
    if (ended_) {
        return;
    }
    ended_ = true;
    if (files_) {
        // Reads answer EIO now and the object is let go, so that a stream
        // still waiting on the peer for it ends.
        files_->revoke();
    }
    object = std::move(object_);
    lock.unlock();
}

std::vector<std::string> PeerFileOffer::targets() const {
    if (!available_) {
        return {};
    }
    return {kUriListTarget, kGnomeCopiedFilesTarget};
}

bool PeerFileOffer::serve(const std::string &target, Answer answer) {
    if (!available_ || (target != kUriListTarget && target != kGnomeCopiedFilesTarget)) {
        return false;
    }
    // Answered once: by the job, or with nothing when the job is dropped (the
    // offer ended first) and its captures go.
    struct Once {
        Answer answer;
        void give(std::optional<std::string> bytes) {
            if (auto a = std::exchange(answer, nullptr)) {
                a(std::move(bytes));
            }
        }
        ~Once() { give(std::nullopt); }
    };
    auto once = std::make_shared<Once>();
    once->answer = std::move(answer);
    requests_.post([this, target, once](const MultiTask::CancelToken &cancel) {
        std::optional<std::string> bytes = render(target, &cancel);
        // Ended meanwhile: its mount is revoked, a list naming it is no answer.
        once->give(cancel.cancelled() ? std::nullopt : std::move(bytes));
    });
    return true;
}

std::optional<std::string> PeerFileOffer::render(const std::string &target) {
    if (!available_ || (target != kUriListTarget && target != kGnomeCopiedFilesTarget)) {
        return std::nullopt;
    }
    return render(target, nullptr);
}

std::optional<std::string> PeerFileOffer::render(const std::string &target, const MultiTask::CancelToken *cancel) {
    base::MutexLock lock(mutex_);
    if (!files_ && !failed_ && !ended_ && !(cancel && cancel->cancelled())) {
        std::string reason;
        files_ = DataObjectFiles::mount(object_, formats_, owner_, timeout_, pool_, cancel, &reason);
        if (files_) {
            base::MutexLock folder(folderMutex_);
            folder_ = files_->folder();
            listed_ = files_->topLevelPaths();
        }
        if (!files_ && !(cancel && cancel->cancelled())) {
            // Asked again, it would fail the same way and wait again.
            failed_ = true;
            LOG_ERROR(LogModule::Clipboard)
                << "peer files: the offer cannot be mounted (offer " << id_ << "): " << reason;
        }
    }
    if (!files_ || ended_) {
        return std::nullopt;
    }
    const auto paths = files_->topLevelPaths();
    return target == kUriListTarget ? uriListFromPaths(paths) : gnomeCopiedFilesFromPaths(paths);
}

std::filesystem::path PeerFileOffer::folder() const {
    base::MutexLock lock(folderMutex_);
    return folder_;
}

std::vector<std::filesystem::path> PeerFileOffer::listed() const {
    base::MutexLock lock(folderMutex_);
    return listed_;
}

} // namespace platform
