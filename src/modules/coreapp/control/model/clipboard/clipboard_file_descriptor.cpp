#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/log/log.h"
#include "biz_common/utils/path_utils.h"
#include "platform/clipboard/peer_files/peer_file_names.h"
#include "platform/last_error.h"
#include "platform/local_names.h"
#include "platform/ole.h"
#include "platform/sendable_file.h"
#include "platform/text.h"

namespace {

// The audit only reports: a path whose last component would not stay inside
// its own folder is logged and the work goes on.
bool path_passes_audit(const std::u16string &path) {
    const std::filesystem::path local = platform::localPath(path);
    if (local.empty()) {
        return false;
    }
    const std::filesystem::path folder = getCanonicalPath(local.parent_path());
    std::filesystem::path joined;
    return !folder.empty() && safeJoinPath(folder, local.filename(), joined);
}

// Local paths separate their elements with "/" only: a "\\" is part of a
// local name, and one the peer must not receive.
size_t name_index_of(const std::u16string &path) {
    const size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? 0 : slash + 1;
}

// The name the peer gives one local element. It must be a name the peer can
// hold as one: a "\\" would split it into a path there, and "..", a reserved
// device name or a drive or stream ":" would leave or misuse the target. A
// byte the peer's names cannot show, one that is not UTF-8 or a control
// character (a line feed is a legal local name byte), reaches it as U+FFFD.
// Empty (with the reason) when the name cannot go.
std::u16string peer_element_of(const std::u16string &local_element, std::string &reason) {
    std::u16string element = platform::localPathText(local_element);
    for (char16_t &c : element) {
        if (c != 0 && c < 0x20) {
            c = 0xFFFD;
        }
    }
    if (element.find(u'\\') != std::u16string::npos) {
        reason = "a \"\\\" in a name";
    } else {
        reason = platform::peerComponentProblem(element);
    }
    return reason.empty() ? element : std::u16string();
}

bool is_folder(const platform::FILEDESCRIPTORW &descriptor) {
    return (descriptor.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What the user misses when a folder cannot go: every item below it (a link
// or a special file too, which would have been left out one by one), or the
// folder itself when it holds none or cannot be listed. One folder is open at
// a time, however deep the tree; links are not followed.
uint32_t items_below(const std::filesystem::path &folder) {
    namespace fs = std::filesystem;
    uint64_t items = 0;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path next = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(next, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (fs::is_directory(it->symlink_status(type_ec))) {
                pending.push_back(it->path());
            } else {
                ++items;
            }
        }
    }
    return static_cast<uint32_t>(std::clamp<uint64_t>(items, 1, UINT32_MAX));
}

} // namespace

std::shared_ptr<ClipFileDescriptor> ClipFileDescriptor::create(int32_t task_id) {
    return std::shared_ptr<ClipFileDescriptor>(new ClipFileDescriptor(task_id));
}

std::shared_ptr<ClipFileDescriptor> ClipFileDescriptor::create_from_paths(int32_t task_id,
                                                                          const std::vector<std::u16string> &paths,
                                                                          std::function<bool()> cancelled) {
    auto list = create(task_id);
    list->cancelled_ = std::move(cancelled);
    for (const auto &path : paths) {
        if (list->cancelled()) {
            LOG_INFO(LogModule::Global) << "drag-drop batch abandoned while its list was made";
            break;
        }
        if (!list->process_filename(path)) {
            LOG_INFO(LogModule::Global) << "Skipping inaccessible file in drag-drop batch";
        }
    }
    list->cancelled_ = nullptr;
    if (!list->left_out_.empty()) {
        LOG_WARN(LogModule::Global) << list->left_out_.size() << " item(s) left out of the drag-drop batch";
    }
    return list;
}

bool ClipFileDescriptor::refresh_data(platform::DesktopClipboard &desktop) {
    platform::ComPtr<platform::IDataObject> object;
    const platform::HRESULT hr = platform::oleGetClipboard(desktop, object.put());
    if (hr != platform::S_OK || !object) {
        LOG_ERROR(LogModule::Global) << "OleGetClipboard failed. err:" << hr;
        return false;
    }
    platform::FORMATETC format{platform::kCfHdrop, std::nullopt, platform::DVASPECT_CONTENT, -1,
                               platform::TYMED_HGLOBAL};
    platform::STGMEDIUM medium;
    if (object->GetData(&format, &medium) != platform::S_OK) {
        return false;
    }
    const bool ok = medium.hGlobal && handle_drop_file(&*medium.hGlobal);
    platform::releaseStgMedium(&medium);
    return ok;
}

bool ClipFileDescriptor::handle_drop_file(const std::string *drop_files) {
    LOG_INFO(LogModule::Global);
    if (!drop_files) {
        LOG_ERROR(LogModule::Global) << "No dropFiles";
        return false;
    }
    entries_.clear();
    left_out_.clear();
    taken_names_.clear();
    next_number_.clear();
    const auto paths = platform::decodeDropFiles(*drop_files);
    if (!paths) {
        // A block cut before its terminator names no file safely.
        LOG_ERROR(LogModule::Global) << "malformed DROPFILES block, size:" << drop_files->size();
        return false;
    }
    for (const auto &path : *paths) {
        process_filename(path);
    }
    return true;
}

bool ClipFileDescriptor::process_filename(const std::u16string &path) {
    if (path.empty()) {
        LOG_ERROR(LogModule::Global) << "No filename";
        return false;
    }
    if (!path_passes_audit(path)) {
        WLOG_WARN(LogModule::Global)
            << u"[SEC_AUDIT][clipboard_desc] suspicious clipboard source path detected, filename=" << path;
    }
    WLOG_INFO(LogModule::Global) << u"filename = " << path << u", path" << path;
    // A link the user chose goes as what it leads to, as a file manager copies it.
    if (!add_a_file(path, {}, true)) {
        return false;
    }
    const ClipFileEntry &added = entries_.back();
    return !is_folder(added.descriptor) || traverse_directory(path, platform::descriptorName(added.descriptor));
}

bool ClipFileDescriptor::add_a_file(const std::u16string &path, const std::u16string &folder_name, bool follow_link) {
    ClipFileEntry entry{path, {}};
    const bool ok = get_file_descriptor(path, entry.descriptor, folder_name, follow_link);
    WLOG_INFO(LogModule::Global) << u"filename = " << path << u", get_file_descriptor is_ok = " << (ok ? 1 : 0);
    if (ok) {
        entries_.push_back(std::move(entry));
    } else {
        leave_out(path, follow_link);
    }
    return ok;
}

void ClipFileDescriptor::leave_out(const std::u16string &path, bool follow_link) {
    const std::filesystem::path local = platform::localPath(path);
    std::error_code ec;
    const bool folder =
        !local.empty() && std::filesystem::is_directory(follow_link ? std::filesystem::status(local, ec)
                                                                    : std::filesystem::symlink_status(local, ec));
    left_out_.push_back({path, folder ? items_below(local) : 1});
}

bool ClipFileDescriptor::get_file_descriptor(const std::u16string &path, platform::FILEDESCRIPTORW &descriptor,
                                             const std::u16string &folder_name, bool follow_link) {
    if (!path_passes_audit(path)) {
        WLOG_WARN(LogModule::Global)
            << u"[SEC_AUDIT][clipboard_desc] suspicious file descriptor source path detected, filename=" << path;
    }
    std::string reason;
    const std::u16string element = peer_element_of(path.substr(name_index_of(path)), reason);
    if (element.empty()) {
        WLOG_ERROR(LogModule::Global) << u"name refused for the peer (" << platform::utf8ToUtf16(reason) << u"): "
                                      << path;
        return false;
    }
    // Looked at without waiting on it, and opened only when it is a file or
    // folder; the facts are those of what was opened.
    const std::filesystem::path local = platform::localPath(path);
    const platform::SendableCheck check = platform::checkSendable(local, follow_link);
    if (!check.facts) {
        if (check.error != 0) {
            WLOG_ERROR(LogModule::Global) << u"CreateFile failed with " << platform::win32ErrorFromErrno(check.error)
                                          << u" for filename:" << path;
        } else {
            WLOG_WARN(LogModule::Global) << u"left out, " << platform::utf8ToUtf16(check.refusal) << u": " << path;
        }
        return false;
    }
    const platform::FileFacts &facts = *check.facts;
    const bool folder = (facts.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::u16string wanted = folder_name.empty() ? element : folder_name + u'\\' + element;
    const std::u16string name = distinct_name(wanted, folder);
    if (!platform::setDescriptorName(descriptor, name)) {
        WLOG_ERROR(LogModule::Global) << u"name too long for a descriptor, skipped: " << path;
        return false;
    }
    if (name != wanted) {
        WLOG_INFO(LogModule::Global) << u"an earlier item goes by the peer's name " << wanted << u", this one as "
                                     << name;
    }
    taken_names_.insert(platform::toLowerAscii(name));
    descriptor.dwFlags = kFlags;
    descriptor.dwFileAttributes = facts.attributes;
    if (facts.lastWriteTime) {
        descriptor.ftLastWriteTime = platform::makeFileTime(*facts.lastWriteTime);
    } else {
        descriptor.dwFlags &= ~platform::FD_WRITESTIME;
    }
    descriptor.nFileSizeHigh = static_cast<uint32_t>(facts.size >> 32);
    descriptor.nFileSizeLow = static_cast<uint32_t>(facts.size);
    WLOG_INFO(LogModule::Global) << u"filename = " << name;
    return true;
}

std::u16string ClipFileDescriptor::distinct_name(const std::u16string &wanted, bool folder) {
    const std::u16string folded = platform::toLowerAscii(wanted);
    if (taken_names_.count(folded) == 0) {
        return wanted;
    }
    // The peer's own way with a copy beside an existing file: the number
    // goes before the extension, a folder's at its end.
    const size_t element = wanted.find_last_of(u'\\') + 1; // 0 when there is none
    size_t dot = folder ? std::u16string::npos : wanted.find_last_of(u'.');
    if (dot != std::u16string::npos && dot <= element) {
        dot = std::u16string::npos; // ".profile" has no extension
    }
    const std::u16string stem = wanted.substr(0, dot);
    const std::u16string extension = dot == std::u16string::npos ? std::u16string() : wanted.substr(dot);
    // A folder's name splits apart from a file's of the same letters: a "\\"
    // cannot end an element, so it keeps the two counts apart.
    uint64_t &next = next_number_.try_emplace(folder ? folded + u'\\' : folded, 1).first->second;
    for (;; ++next) {
        const std::u16string candidate = stem + u" (" + platform::utf8ToUtf16(std::to_string(next)) + u")" + extension;
        if (taken_names_.count(platform::toLowerAscii(candidate)) == 0) {
            ++next;
            return candidate;
        }
    }
}

bool ClipFileDescriptor::traverse_directory(const std::u16string &folder, const std::u16string &folder_name) {
    WLOG_INFO(LogModule::Global) << u"filename = " << folder;
    if (!path_passes_audit(folder)) {
        WLOG_WARN(LogModule::Global)
            << u"[SEC_AUDIT][clipboard_desc] suspicious directory traversal source detected, filename=" << folder;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::localPath(folder), ec);
    if (ec) {
        LOG_ERROR(LogModule::Global) << "FindFirstFile failed with " << platform::win32ErrorFromErrno(ec.value());
        left_out_.push_back({folder, 1});
        return false;
    }
    // An entry that cannot go is left out and counted; its siblings still go.
    bool all = true;
    const std::u16string prefix = !folder.empty() && folder.back() == u'/' ? folder : folder + u"/";
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (cancelled()) {
            return false;
        }
        if (ec) {
            LOG_ERROR(LogModule::Global) << "FindNextFile failed with " << platform::win32ErrorFromErrno(ec.value());
            left_out_.push_back({folder, 1});
            return false;
        }
        const std::filesystem::directory_entry &entry = *it;
        const std::u16string child = prefix + platform::localPathToUtf16(entry.path().filename().native());
        std::error_code status_ec;
        if (entry.is_symlink(status_ec)) {
            // Following a link could loop or leave the tree the user chose.
            WLOG_INFO(LogModule::Global) << u"link not followed: " << child;
            left_out_.push_back({child, 1});
            all = false;
            continue;
        }
        if (!add_a_file(child, folder_name)) {
            all = false;
            continue;
        }
        const ClipFileEntry &added = entries_.back();
        if (is_folder(added.descriptor) && !traverse_directory(child, platform::descriptorName(added.descriptor))) {
            all = false;
        }
    }
    return all;
}

size_t ClipFileDescriptor::file_count() const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [](const ClipFileEntry &entry) { return !is_folder(entry.descriptor); }));
}

bool ClipFileDescriptor::get_file_by_index(size_t index, ClipFileEntry &entry) const {
    if (index >= entries_.size()) {
        return false;
    }
    entry = entries_[index];
    return true;
}

size_t ClipFileDescriptor::for_each(
    size_t first, size_t count,
    const std::function<void(const std::u16string &, const platform::FILEDESCRIPTORW &)> &fn) const {
    if (first >= entries_.size()) {
        return 0;
    }
    const size_t n = std::min(count, entries_.size() - first);
    for (size_t i = first; i < first + n; ++i) {
        fn(entries_[i].path, entries_[i].descriptor);
    }
    return n;
}
