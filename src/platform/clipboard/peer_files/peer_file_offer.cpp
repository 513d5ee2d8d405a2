#include "platform/clipboard/peer_files/peer_file_offer.h"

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
                             std::chrono::milliseconds timeout)
    : object_(std::move(object)), formats_(formats), owner_(std::move(owner)), timeout_(timeout) {
    const auto missing = fuseUnavailableReason();
    available_ = !missing;
    // Said once per cause, not once per offer of a long session.
    static std::mutex saidMutex;
    static std::string said;
    std::lock_guard<std::mutex> lock(saidMutex);
    if (missing && *missing != said) {
        LOG_WARN(LogModule::Clipboard) << "peer files: the peer's files are not offered: " << *missing;
    }
    said = missing.value_or("");
}

PeerFileOffer::~PeerFileOffer() {
    std::unique_ptr<DataObjectFiles> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files = std::move(files_);
    }
    files.reset();
}

std::vector<std::string> PeerFileOffer::targets() const {
    if (!available_) {
        return {};
    }
    return {kUriListTarget, kGnomeCopiedFilesTarget};
}

std::optional<std::string> PeerFileOffer::render(const std::string &target) {
    if (!available_ || (target != kUriListTarget && target != kGnomeCopiedFilesTarget)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!files_ && !failed_) {
        std::string reason;
        files_ = DataObjectFiles::mount(object_, formats_, owner_, timeout_, &reason);
        if (!files_) {
            // Asked again, it would fail the same way and wait again.
            failed_ = true;
            LOG_ERROR(LogModule::Clipboard) << "peer files: the offer cannot be mounted: " << reason;
        }
    }
    if (!files_) {
        return std::nullopt;
    }
    const auto paths = files_->topLevelPaths();
    return target == kUriListTarget ? uriListFromPaths(paths) : gnomeCopiedFilesFromPaths(paths);
}

std::filesystem::path PeerFileOffer::folder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_ ? files_->folder() : std::filesystem::path();
}

} // namespace platform
