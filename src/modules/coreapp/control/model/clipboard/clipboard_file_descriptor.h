#pragma once

// The flat list of file descriptors that offers local files and folders to the
// peer: each top-level path, then (for a folder) everything below it, depth
// first, each entry keeping its full local path beside its descriptor. Names
// are relative to the top-level item's parent and use "\" between folders, as
// the peer expects; names that would be one on the peer (bytes it shows as
// U+FFFD, letters that differ in case only) are made distinct as the peer
// names a copy beside an existing file: "x (1).txt". Only regular files and
// folders go; anything else is left out and counted.
//
//   auto list = ClipFileDescriptor::create_from_paths(0, {u"/home/me/Docs"});
//   list->for_each(0, 1500, [](const std::u16string &path, const platform::FILEDESCRIPTORW &d) { ... });
//
// Threading rule: filled once on one thread, then only read (from any thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clipboard/desktop_clipboard.h"
#include "platform/shell_formats.h"

struct ClipFileEntry {
    std::u16string path;
    platform::FILEDESCRIPTORW descriptor;
};

// An item that could not go: a file, or a folder with all that lies below it.
struct ClipLeftOut {
    std::u16string path;
    uint32_t files = 1; // what the user misses: the files below a folder (at least 1)
};

class ClipFileDescriptor {
public:
    static constexpr uint32_t kFlags =
        platform::FD_ATTRIBUTES | platform::FD_WRITESTIME | platform::FD_FILESIZE | platform::FD_PROGRESSUI; // 0x4064

    static std::shared_ptr<ClipFileDescriptor> create(int32_t task_id);
    // `cancelled` is asked between items: once it says so the walk ends and
    // the list is incomplete (its owner drops it).
    static std::shared_ptr<ClipFileDescriptor>
    create_from_paths(int32_t task_id, const std::vector<std::u16string> &paths, std::function<bool()> cancelled = {});

    // Refills the list from the CF_HDROP of the desktop's clipboard.
    bool refresh_data(platform::DesktopClipboard &desktop);
    // A DROPFILES block (wide or ANSI).
    bool handle_drop_file(const std::string *drop_files);
    bool process_filename(const std::u16string &path);
    // `folder_name` is the peer's name of the folder the item lies in (empty
    // for a top-level item): a folder renamed to stay distinct takes its
    // contents along.
    bool add_a_file(const std::u16string &path, const std::u16string &folder_name, bool follow_link = false);
    bool get_file_descriptor(const std::u16string &path, platform::FILEDESCRIPTORW &descriptor,
                             const std::u16string &folder_name, bool follow_link = false);
    bool traverse_directory(const std::u16string &folder, const std::u16string &folder_name);

    bool get_file_by_index(size_t index, ClipFileEntry &entry) const;
    size_t for_each(size_t first, size_t count,
                    const std::function<void(const std::u16string &, const platform::FILEDESCRIPTORW &)> &fn) const;
    size_t size() const { return entries_.size(); }
    int32_t task_id() const { return task_id_; }
    // The items that were left out, in the order met.
    const std::vector<ClipLeftOut> &left_out() const { return left_out_; }
    // The entries that are files, not folders.
    size_t file_count() const;

private:
    explicit ClipFileDescriptor(int32_t task_id) : task_id_(task_id) {}

    void leave_out(const std::u16string &path, bool follow_link);
    bool cancelled() const { return cancelled_ && cancelled_(); }
    // `wanted`, or the first "stem (n).ext" that no earlier entry holds.
    std::u16string distinct_name(const std::u16string &wanted, bool folder);

    int32_t task_id_;
    std::vector<ClipFileEntry> entries_;
    std::vector<ClipLeftOut> left_out_;
    std::unordered_set<std::u16string> taken_names_; // case folded, as the peer compares them
    // Per wanted name (case folded, a folder's marked apart), the number its
    // next copy tries first: every smaller one is taken for good, so thousands
    // of items that become one name cost one look each, not one per earlier copy.
    std::unordered_map<std::u16string, uint64_t> next_number_;
    std::function<bool()> cancelled_; // only while create_from_paths fills the list
};
