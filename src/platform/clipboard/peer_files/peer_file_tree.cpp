/*
 * Builds a folder tree from a flat list of file descriptors and looks paths up in it. Nodes sit in
 * one vector and refer to their children by index, with the root at 0. The constructor handles the
 * entries in list order, creating folders that a name implies; an entry it cannot place is
 * recorded in refused_ with a reason, and the rest go on.
 */
#include "platform/clipboard/peer_files/peer_file_tree.h"

#include <algorithm>

#include "platform/clipboard/peer_files/peer_file_names.h"

namespace platform {

PeerFileTree::PeerFileTree(const std::vector<FILEDESCRIPTORW> &descriptors, int64_t offerTime) {
    nodes_.emplace_back();
    nodes_[0].writeTime = offerTime;
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const FILEDESCRIPTORW &d = descriptors[i];
        std::string reason;
        const std::u16string name = descriptorName(d);
        // The field is zero after the terminator when its maker meant one
        // name; anything there is a name cut by a NUL.
        const bool cut = std::any_of(d.cFileName + std::min(name.size(), kMaxPath), d.cFileName + kMaxPath,
                                     [](char16_t c) { return c != 0; });
        auto parts = cut ? std::nullopt : splitPeerFileName(name, &reason);
        if (cut) {
            reason = "a NUL character inside the name";
        }
        if (!parts) {
            refused_.push_back({i, reason});
            continue;
        }
        // dwFlags says which fields the sender filled in; without the flag the attributes are not
        // looked at and the entry counts as a file.
        const bool folder = (d.dwFlags & FD_ATTRIBUTES) && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        // A zero time counts as not given and falls back to the offer's time.
        const int64_t written = (d.dwFlags & FD_WRITESTIME) && fileTimeValue(d.ftLastWriteTime) != 0
                                    ? unixSecondsFromFileTime(fileTimeValue(d.ftLastWriteTime))
                                    : offerTime;
        size_t parent = 0;
        // A non-empty reason marks the entry as refused and stops the walk.
        for (size_t p = 0; p + 1 < parts->size() && reason.empty(); ++p) {
            auto found = nodes_[parent].children.find((*parts)[p]);
            if (found == nodes_[parent].children.end()) {
                // Below a folder made here everything is new, so neither refusal further down can
                // follow: a refused entry leaves no stray folders behind.
                Node implied;
                implied.name = (*parts)[p];
                implied.writeTime = written;
                nodes_.push_back(std::move(implied));
                // Linked by index, because push_back may move the nodes and leave references to
                // them dangling.
                nodes_[parent].children.emplace((*parts)[p], nodes_.size() - 1);
                parent = nodes_.size() - 1;
            } else if (!nodes_[found->second].folder) {
                reason = "a name below a file";
            } else {
                parent = found->second;
            }
        }
        if (reason.empty()) {
            const std::string &leaf = parts->back();
            auto existing = nodes_[parent].children.find(leaf);
            if (existing != nodes_[parent].children.end()) {
                Node &other = nodes_[existing->second];
                // A folder implied by an earlier name takes its own entry's facts.
                if (folder && other.folder && other.listIndex < 0) {
                    other.listIndex = static_cast<int64_t>(i);
                    other.writeTime = written;
                    continue;
                }
                reason = "a name the offer already holds";
            }
        }
        if (!reason.empty()) {
            refused_.push_back({i, reason});
            continue;
        }
        Node node;
        node.name = parts->back();
        node.folder = folder;
        node.size = folder ? 0 : descriptorFileSize(d);
        node.writeTime = written;
        // The position in the full list, refused entries included: if entry 0 is refused, the next
        // one still gets 1.
        node.listIndex = static_cast<int64_t>(i);
        nodes_.push_back(std::move(node));
        nodes_[parent].children.emplace(parts->back(), nodes_.size() - 1);
        files_ += folder ? 0 : 1;
    }
}

// The path "/" skips the loop and gives the root, index 0, so a miss needs nullopt. For "/a/b" the
// loop looks up a, then b among its children; "/a/" gives the same node as "/a". A path that goes
// on below a file finds nothing, as files never get children.
std::optional<size_t> PeerFileTree::find(const std::string &path) const {
    if (path.empty() || path[0] != '/') {
        return std::nullopt;
    }
    size_t current = 0;
    size_t start = 1;
    while (start < path.size()) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        auto found = nodes_[current].children.find(part);
        if (found == nodes_[current].children.end()) {
            return std::nullopt;
        }
        current = found->second;
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return current;
}

// Folders that are merely implied count too: an offer holding just b inside a lists a.
std::vector<std::string> PeerFileTree::topLevelNames() const {
    std::vector<std::string> names;
    for (const auto &[name, index] : nodes_[0].children) {
        (void)index;
        names.push_back(name);
    }
    return names;
}

} // namespace platform
