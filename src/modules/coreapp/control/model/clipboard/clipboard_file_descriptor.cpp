#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/log/log.h"
#include "biz_common/utils/path_utils.h"
#include "platform/clipboard/peer_files/peer_file_names.h"
#include "platform/last_error.h"
#include "platform/local_names.h"
#include "platform/ole.h"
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

// The relative name the peer recreates below its target folder: the local
// elements from the name index on, joined with "\\". Each element must be a
// name the peer can hold as one: a "\\" would split it into a path there, and
// "..", a reserved device name or a drive or stream ":" would leave or misuse
// the target. A byte the peer's names cannot show, one that is not UTF-8 or a
// control character (a line feed is a legal local name byte), reaches it as
// U+FFFD. Empty (with the reason) when the name cannot go.
std::u16string peer_name_of(const std::u16string &path, size_t name_index, std::string &reason) {
    const std::u16string relative = name_index < path.size() ? path.substr(name_index) : std::u16string();
    std::u16string name;
    size_t start = 0;
    for (;;) {
        const size_t end = relative.find(u'/', start);
        std::u16string element =
            platform::localPathText(relative.substr(start, end == std::u16string::npos ? end : end - start));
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
        if (!reason.empty()) {
            return {};
        }
        name += element;
        if (end == std::u16string::npos) {
            return name;
        }
        name += u'\\';
        start = end + 1;
    }
}

} // namespace

std::shared_ptr<ClipFileDescriptor> ClipFileDescriptor::create(int32_t task_id) {
    return std::shared_ptr<ClipFileDescriptor>(new ClipFileDescriptor(task_id));
}

std::shared_ptr<ClipFileDescriptor> ClipFileDescriptor::create_from_paths(int32_t task_id,
                                                                          const std::vector<std::u16string> &paths) {
    auto list = create(task_id);
    for (const auto &path : paths) {
        if (!list->process_filename(path)) {
            LOG_INFO(LogModule::Global) << "Skipping inaccessible file in drag-drop batch";
        }
    }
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
    const size_t name_index = name_index_of(path);
    if (!path_passes_audit(path)) {
        WLOG_WARN(LogModule::Global)
            << u"[SEC_AUDIT][clipboard_desc] suspicious clipboard source path detected, filename=" << path;
    }
    WLOG_INFO(LogModule::Global) << u"filename = " << path << u", path" << path;
    // A link the user chose goes as what it leads to, as a file manager copies it.
    if (!add_a_file(path, name_index, true)) {
        return false;
    }
    if ((entries_.back().descriptor.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return traverse_directory(path, name_index);
    }
    return true;
}

bool ClipFileDescriptor::add_a_file(const std::u16string &path, size_t name_index, bool follow_link) {
    ClipFileEntry entry{path, {}};
    const bool ok = get_file_descriptor(path, entry.descriptor, name_index, follow_link);
    WLOG_INFO(LogModule::Global) << u"filename = " << path << u", get_file_descriptor is_ok = " << (ok ? 1 : 0);
    if (ok) {
        entries_.push_back(std::move(entry));
    } else {
        left_out_.push_back(path);
    }
    return ok;
}

bool ClipFileDescriptor::get_file_descriptor(const std::u16string &path, platform::FILEDESCRIPTORW &descriptor,
                                             size_t name_index, bool follow_link) {
    if (!path_passes_audit(path)) {
        WLOG_WARN(LogModule::Global)
            << u"[SEC_AUDIT][clipboard_desc] suspicious file descriptor source path detected, filename=" << path;
    }
    std::string reason;
    const std::u16string name = peer_name_of(path, name_index, reason);
    if (name.empty()) {
        WLOG_ERROR(LogModule::Global) << u"name refused for the peer (" << platform::utf8ToUtf16(reason) << u"): "
                                      << path;
        return false;
    }
    const std::filesystem::path local = platform::localPath(path);
    // Opened and closed again, as the shell checks that a file can be read;
    // the facts are those of what was opened.
    const int flags = O_RDONLY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    const int fd = local.empty() ? -1 : ::open(local.c_str(), flags);
    const auto facts = fd >= 0 ? platform::openFileFacts(fd, local) : std::nullopt;
    if (fd < 0 || !facts) {
        const uint32_t error = platform::win32ErrorFromErrno(fd < 0 ? errno : EIO);
        if (fd >= 0) {
            ::close(fd);
        }
        WLOG_ERROR(LogModule::Global) << u"CreateFile failed with " << error << u" for filename:" << path;
        return false;
    }
    ::close(fd);
    if (!platform::setDescriptorName(descriptor, name)) {
        WLOG_ERROR(LogModule::Global) << u"name too long for a descriptor, skipped: " << path;
        return false;
    }
    descriptor.dwFlags = kFlags;
    descriptor.dwFileAttributes = facts->attributes;
    if (facts->lastWriteTime) {
        descriptor.ftLastWriteTime = platform::makeFileTime(*facts->lastWriteTime);
    } else {
        descriptor.dwFlags &= ~platform::FD_WRITESTIME;
    }
    descriptor.nFileSizeHigh = static_cast<uint32_t>(facts->size >> 32);
    descriptor.nFileSizeLow = static_cast<uint32_t>(facts->size);
    WLOG_INFO(LogModule::Global) << u"filename = " << name;
    return true;
}

bool ClipFileDescriptor::traverse_directory(const std::u16string &folder, size_t name_index) {
    WLOG_INFO(LogModule::Global) << u"filename = " << folder;
    if (!path_passes_audit(folder)) {
        WLOG_WARN(LogModule::Global)
            << u"[SEC_AUDIT][clipboard_desc] suspicious directory traversal source detected, filename=" << folder;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::localPath(folder), ec);
    if (ec) {
        LOG_ERROR(LogModule::Global) << "FindFirstFile failed with " << platform::win32ErrorFromErrno(ec.value());
        left_out_.push_back(folder);
        return false;
    }
    // An entry that cannot go is left out and counted; its siblings still go.
    bool all = true;
    const std::u16string prefix = !folder.empty() && folder.back() == u'/' ? folder : folder + u"/";
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) {
            LOG_ERROR(LogModule::Global) << "FindNextFile failed with " << platform::win32ErrorFromErrno(ec.value());
            left_out_.push_back(folder);
            return false;
        }
        const std::filesystem::directory_entry &entry = *it;
        const std::u16string child = prefix + platform::localPathToUtf16(entry.path().filename().native());
        std::error_code status_ec;
        if (entry.is_symlink(status_ec)) {
            // Following a link could loop or leave the tree the user chose.
            WLOG_INFO(LogModule::Global) << u"link not followed: " << child;
            left_out_.push_back(child);
            all = false;
            continue;
        }
        if (!add_a_file(child, name_index)) {
            all = false;
            continue;
        }
        if (entry.is_directory(status_ec) && !traverse_directory(child, name_index)) {
            all = false;
        }
    }
    return all;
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
