#pragma once

// The peer's files as the desktop's clipboard offers them: the entry point of
// a desktop whose clipboard receives the engine's file data object (the OLE
// slot holding "FileGroupDescriptorW" + "FileContents"). The desktop offers
// targets() for the object and asks render() when a program pastes one; the
// first ask mounts the offer (the descriptor list is fetched on the object's
// owner thread), and every later ask names the same mount. Destroying the
// offer (the clipboard replaced or emptied, the session ended) revokes the
// mount: open files answer EIO, the mount goes.
//
//   // on the engine thread, in the desktop's OLE slot:
//   auto offer = std::make_unique<platform::PeerFileOffer>(object, formats, platform::postToCurrentThread(),
//                                                          std::chrono::milliseconds(30000));
//   for (const auto &target : offer->targets()) ... take the selection with it ...
//   // on the desktop's thread, when a program asks:
//   std::optional<std::string> bytes = offer->render("text/uri-list");
//
//   platform::startPeerFiles();   // once at program start
//
// render() may run on any thread but the owner's (there it would wait on
// itself); it waits at most the time-out given.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/peer_files/data_object_files.h"

namespace platform {

// At program start: the mounts of crashed instances are cleaned, and why files
// cannot be offered, when they cannot, is said once.
void startPeerFiles();

class PeerFileOffer {
public:
    PeerFileOffer(ComPtr<IDataObject> object, const FileGroupFormats &formats, OwnerThreadPost owner,
                  std::chrono::milliseconds timeout);
    ~PeerFileOffer();
    PeerFileOffer(const PeerFileOffer &) = delete;
    PeerFileOffer &operator=(const PeerFileOffer &) = delete;

    // "text/uri-list" and "x-special/gnome-copied-files", or none without FUSE
    // (the reason logged).
    std::vector<std::string> targets() const;
    // The target's bytes naming the mount's top-level entries; std::nullopt
    // (the reason logged) when the offer cannot be mounted.
    std::optional<std::string> render(const std::string &target);
    // The mount's folder once mounted (empty before).
    std::filesystem::path folder() const;

private:
    ComPtr<IDataObject> object_;
    FileGroupFormats formats_;
    OwnerThreadPost owner_;
    std::chrono::milliseconds timeout_;
    bool available_ = false;
    mutable std::mutex mutex_;
    std::unique_ptr<DataObjectFiles> files_;
    bool failed_ = false;
};

} // namespace platform
