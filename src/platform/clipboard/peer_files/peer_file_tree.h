#pragma once

// The tree of one offer of the peer's files, built from its descriptor list
// (FILEGROUPDESCRIPTORW entries, in list order): folders, files, sizes and
// write times, and for each file the list index its contents are asked by.
// Every name is checked as a peer-supplied name (peer_file_names.h); an entry
// that is refused, repeats a name or lies below a file is left out with a
// reason, and the folders a name implies are made even when the list lacks
// their own entries.
//
//   platform::PeerFileTree tree(descriptors);
//   for (const auto &r : tree.refused()) LOG_WARN(...) << r.index << ": " << r.reason;
//   const auto *node = tree.find("/docs/a.txt");
//
// Built once, then only read: safe to read from any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_formats.h"

namespace platform {

class PeerFileTree {
public:
    struct Node {
        std::string name; // UTF-8, empty for the root
        bool folder = true;
        uint64_t size = 0;
        int64_t writeTime = 0;                  // Unix seconds
        int64_t listIndex = -1;                 // the descriptor's index; -1 for the root and implied folders
        std::map<std::string, size_t> children; // name -> node index
    };
    struct Refusal {
        size_t index = 0;
        std::string reason;
    };

    // offerTime: the time of entries whose descriptor has no write time.
    explicit PeerFileTree(const std::vector<FILEDESCRIPTORW> &descriptors, int64_t offerTime = 0);

    const Node &root() const { return nodes_[0]; }
    const Node &node(size_t index) const { return nodes_[index]; }
    // A path of the mount ("/", "/docs/a.txt"): the node's index.
    std::optional<size_t> find(const std::string &path) const;
    // The names directly below the root, in order.
    std::vector<std::string> topLevelNames() const;
    const std::vector<Refusal> &refused() const { return refused_; }
    size_t fileCount() const { return files_; }

private:
    std::vector<Node> nodes_;
    std::vector<Refusal> refused_;
    size_t files_ = 0;
};

} // namespace platform
