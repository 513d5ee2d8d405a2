#pragma once

// The owner of the peer's files a desktop offers: at most one offer at a time,
// the one of the OLE data object on the clipboard that carries a descriptor
// list and contents (the engine's file data object). The desktop's clipboard
// is handed one at its start when the peer's files can be offered there, tells
// it of every object that takes the clipboard and of every change of what the
// clipboard holds, and asks it for the file-list targets and their bytes.
//
//   auto offers = std::make_shared<platform::PeerFileOffers>();
//   offers->objectSet(object, formats, std::chrono::milliseconds(30000)); // on the object's owner thread
//   std::vector<std::string> targets = offers->targetsOf(object);         // "text/uri-list", ...
//   offers->serve("text/uri-list", [](std::optional<std::string> bytes) { ... });
//   offers->clipboardHolds(nullptr);                                      // the offer ends
//
// Threading rule: every call is safe from any thread; objectSet runs on the
// object's owner thread (the mount's reads go there). An ended offer revokes
// its mount when its last user lets go of it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/peer_files/peer_file_offer.h"

namespace platform {

class PeerFileOffers {
public:
    using Answer = std::function<void(std::optional<std::string> bytes)>;

    // The object took the clipboard: one with a descriptor list (a block) and
    // contents (streams) becomes the offer, its reads waiting at most timeout;
    // anything else, null included, ends the previous offer.
    void objectSet(IDataObject *object, const FileGroupFormats &formats, std::chrono::milliseconds timeout);
    // The clipboard now holds this object (null: none): an offer of another ends.
    void clipboardHolds(IDataObject *current);
    // The file-list targets of the object's files; none when it is not on offer.
    std::vector<std::string> targetsOf(IDataObject *object) const;
    // A file-list target while an offer stands: answered on a thread of its own
    // (mounting waits on the owner thread for the descriptor list), and true.
    // False, answer untouched, for any other target or without an offer.
    bool serve(const std::string &target, Answer answer);
    // Ends the offer (the desktop is going).
    void clear();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PeerFileOffer> offer_;
    IDataObject *object_ = nullptr;
};

} // namespace platform
