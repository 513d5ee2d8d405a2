#include "modules/coreapp/mainframe/model/log_archive.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>
#include <Poco/Zip/Compress.h>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "platform/file_replacement.h"
#include "platform/heap_slack.h"
#include "platform/open_folder.h"
#include "platform/text.h"
#include "xbase/string_conv.h"
#include "xbase/system_util.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned int kUtf8 = 65001;
// The zip format counts an entry name's bytes in 16 bits.
constexpr size_t kMaxEntryName = 0xFFFF;
// Folders the walk keeps open at most, whatever the depth of the tree: the
// deepest ones on the way down, and the top one. Those between are closed and
// opened again on the way back, so other threads' opens never meet a table the
// walk used up.
constexpr size_t kOpenLevels = 8;
// What one file of the shared installer folder may add to the archive: its
// newest part. Anyone may put a file of any size there (a sparse one costs
// nothing to make) and every collection would deflate all of it.
constexpr uint64_t kSharedFileTail = 16u << 20;
// The archive's comment lists the files that were cut, within this length.
constexpr size_t kMaxCutNotes = 16u << 10;

std::string utf8(const std::u16string &text) {
    return xbase::toNarrowString(text, kUtf8);
}

struct LogFolder {
    const char *tag;
    const char *component; // tested as a folder; empty: always taken
    const char *logs;      // archived
};

// In archive order. The program's own log folder is always taken.
const LogFolder kLogFolders[] = {
    {"ZqLiteLog", "", "log/client/log"},
    {"ServerLog", "log/server", "log/server/log"},
    {"UpgradeLog", "log/Upgrade", "log/Upgrade/log"},
    {"ServiceLog", "log/service", "log/service/Log"},
    {"LauncherLog", "log/launcher", "log/launcher/log"},
    {"TarnixPluginLog", "plugins/log/tarnix_helper_plugin", "plugins/log/tarnix_helper_plugin/log"},
};

base::Mutex g_stepMutex;
LogArchiveStep g_step GUARDED_BY(g_stepMutex);

// The install root, refused when it names the file-system root: collecting
// from there would sweep the whole machine into the upload.
fs::path installRoot() {
    const fs::path root = fs::path(MainModel::getInstallRootDir()).lexically_normal();
    if (root.empty() || root == root.root_path() || root.relative_path().empty()) {
        return {};
    }
    return root;
}

platform::OpenFolder openArchiveFolder(const fs::path &root) {
    return platform::OpenFolder::open(root, "log/client");
}

// The folder as found, or where it would be.
fs::path archiveFolderPath(const fs::path &root, const platform::OpenFolder &folder) {
    return folder.valid() ? folder.path() : root / "log" / "client";
}

// The names archives are written under; the client log folder holds no other zip files.
bool isArchiveName(const std::string &name) {
    constexpr char kZip[] = ".zip";
    return name.size() > 4 && name.compare(name.size() - 4, 4, kZip) == 0;
}

// Only a plain name, so the archive stays in the folder that was opened.
bool isPlainName(const fs::path &name) {
    return !name.empty() && name.filename() == name && name != "." && name != "..";
}

Poco::DateTime dateTimeOf(std::time_t time) {
    return Poco::DateTime(Poco::Timestamp::fromEpochTime(time));
}

void appendEscaped(std::string &out, unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A file or folder name as it stands in the archive. The compressor marks
// every entry name as UTF-8, and unzip programs read a backslash as a folder
// separator; a Linux name may hold any byte but '/'. Bytes that are no UTF-8
// and backslashes become %HH, and so does a '%' that would otherwise read as
// such an escape, so that two names on disk never become one in the archive.
std::string entryComponent(const std::string &name) {
    std::string out;
    out.reserve(name.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(name.data());
    const size_t size = name.size();
    for (size_t i = 0; i < size;) {
        size_t used = 0;
        bool cut = false;
        if (platform::utf::decodeUtf8(bytes + i, size - i, used, cut) < 0) {
            for (size_t k = 0; k < used; ++k) {
                appendEscaped(out, bytes[i + k]);
            }
        } else if (bytes[i] == '\\' ||
                   (bytes[i] == '%' && i + 2 < size && isHexDigit(bytes[i + 1]) && isHexDigit(bytes[i + 2]))) {
            appendEscaped(out, bytes[i]);
        } else {
            out.append(name, i, used);
        }
        i += used;
    }
    return out;
}

// Entries left out by design or for the person's rights: a link, a special
// file, one gone meanwhile, one the person may not read, one that another
// program holds under a lease. Anything else (the descriptors used up, an I/O
// error) would cut the archive short, and a cut archive is no collection.
bool leftOutOnPurpose(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EINVAL:
    case ENXIO:
    case ENODEV:
    case EACCES:
    case EPERM:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

// Failures of this process rather than of what it reads: its descriptors or
// its memory used up. They fail the collection wherever they happen.
bool ownFailure(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

[[noreturn]] void cutShort(const std::string &what, int error) {
    throw Poco::IOException("log archive cut short at " + what, std::strerror(error));
}

LogArchiveStep currentStep() {
    base::MutexLock lock(g_stepMutex);
    return g_step;
}

// Adds log folders to the archive: sub-folders as directory entries, regular
// files deflated. Links, special files and whatever cannot be read are left
// out with a line each: the archive carries what can be read.
class LogCollector {
public:
    explicit LogCollector(Poco::Zip::Compress &zip) : zip_(zip), step_(currentStep()) {}

    // `folder` under the top entry `tag`, its root included. A `shared` folder
    // is one other users can write to: whatever they do in it may leave out
    // what they put there, never fail the collection, and none of its files
    // adds more than its newest kSharedFileTail bytes.
    void addFolder(platform::OpenFolder folder, const std::string &tag, bool shared) {
        shared_ = shared;
        zip_.addDirectory(Poco::Path(tag + "/", Poco::Path::PATH_UNIX), dateTimeOf(folder.modified()));
        // A stack of levels, not a recursion: a deep tree costs neither stack
        // nor more than kOpenLevels descriptors.
        std::vector<Level> levels;
        levels.push_back(listed(std::move(folder), {}, tag));
        while (!levels.empty()) {
            Level &level = levels.back();
            if (level.next == level.entries.size()) {
                leave(levels);
                continue;
            }
            const platform::FolderEntry entry = level.entries[level.next++];
            const std::string name = level.entry + "/" + entryComponent(entry.name);
            if (name.size() + 1 > kMaxEntryName) {
                LOG_WARN(LogModule::Global)
                    << "log archive skips a name too long for the archive: " << name.substr(0, 256) << "...";
                continue;
            }
            switch (entry.kind) {
            case platform::FolderEntry::Kind::Link:
                LOG_INFO(LogModule::Global) << "log archive skips link: " << name;
                break;
            case platform::FolderEntry::Kind::Other:
                LOG_INFO(LogModule::Global) << "log archive skips special file: " << name;
                break;
            case platform::FolderEntry::Kind::File:
                addFile(level.folder, entry.name, name);
                break;
            case platform::FolderEntry::Kind::Folder:
                if (platform::OpenFolder sub = openFolder(level.folder, entry.name, name); sub.valid()) {
                    zip_.addDirectory(Poco::Path(name + "/", Poco::Path::PATH_UNIX), dateTimeOf(sub.modified()));
                    // `level` is not used after this.
                    levels.push_back(listed(std::move(sub), entry.name, name));
                    if (levels.size() > kOpenLevels + 1) {
                        levels[levels.size() - 1 - kOpenLevels].folder = platform::OpenFolder();
                    }
                }
                break;
            }
        }
    }

    // What the archive's comment says of the files that were cut.
    const std::string &cutNotes() const { return cutNotes_; }

private:
    struct Level {
        platform::OpenFolder folder; // closed while far above the walk, but the top one
        platform::OpenFolder::Identity identity;
        std::string name; // in the folder above, as the file system holds it
        std::string entry;
        std::vector<platform::FolderEntry> entries;
        size_t next = 0;
    };

    // Whether an entry that fails with `error` is left out rather than
    // failing the collection.
    bool leftOut(int error) const { return leftOutOnPurpose(error) || (shared_ && !ownFailure(error)); }

    Level listed(platform::OpenFolder folder, std::string name, const std::string &entry) const {
        int error = 0;
        std::vector<platform::FolderEntry> entries = folder.list(&error);
        if (error) {
            if (!leftOut(error)) {
                cutShort("the listing of " + entry, error);
            }
            LOG_WARN(LogModule::Global) << "log archive lists only part of " << entry << ": " << std::strerror(error);
        }
        const platform::OpenFolder::Identity identity = folder.identity();
        return Level{std::move(folder), identity, std::move(name), entry, std::move(entries)};
    }

    // Done with the deepest folder: back to the one above it, opened again
    // through ".." when it was closed, or else found again from the top.
    void leave(std::vector<Level> &levels) const {
        const Level done = std::move(levels.back());
        levels.pop_back();
        if (levels.empty() || levels.back().folder.valid()) {
            return;
        }
        Level &up = levels.back();
        platform::OpenFolder again = done.folder.parent();
        if (again.valid() && again.identity() == up.identity) {
            up.folder = std::move(again);
            return;
        }
        if (!again.valid() && ownFailure(again.error())) {
            cutShort("the way back to " + up.entry, again.error());
        }
        findAgain(levels);
    }

    // The deepest folder of the walk, found again by the names it was listed
    // under from the nearest open folder above it (the top one at least), each
    // checked to be the folder that was listed. One moved away meanwhile is
    // not: the rest of it is left out and the walk goes on in the folder
    // above it.
    void findAgain(std::vector<Level> &levels) const {
        size_t open = levels.size() - 1;
        while (open > 0 && !levels[open].folder.valid()) {
            --open;
        }
        platform::OpenFolder reached; // the folder of levels[i - 1] below `open`
        for (size_t i = open + 1; i < levels.size(); ++i) {
            const platform::OpenFolder &from = i == open + 1 ? levels[open].folder : reached;
            platform::OpenFolder next = from.folder(levels[i].name);
            if (!next.valid() && ownFailure(next.error())) {
                cutShort("the way back to " + levels[i].entry, next.error());
            }
            if (!next.valid() || !(next.identity() == levels[i].identity)) {
                LOG_WARN(LogModule::Global)
                    << "log archive leaves out the rest of " << levels[i].entry << ": it moved while it was read";
                levels.resize(i);
                if (i - 1 > open) {
                    levels.back().folder = std::move(reached);
                }
                return;
            }
            reached = std::move(next);
        }
        levels.back().folder = std::move(reached);
    }

    void skipped(const std::string &name, int error) const {
        if (!leftOut(error)) {
            cutShort(name, error);
        }
        if (error == ELOOP) {
            LOG_INFO(LogModule::Global) << "log archive skips link: " << name;
        } else if (error == ENOENT) {
            LOG_INFO(LogModule::Global) << "log archive skips " << name << ": it is gone";
        } else {
            LOG_WARN(LogModule::Global) << "log archive skips " << name << ": " << std::strerror(error);
        }
    }

    void step(const std::string &name, bool opened) const {
        if (step_) {
            step_(name, opened);
        }
    }

    platform::OpenFolder openFolder(const platform::OpenFolder &parent, const std::string &fileName,
                                    const std::string &name) const {
        step(name, false);
        platform::OpenFolder sub = parent.folder(fileName);
        if (!sub.valid()) {
            skipped(name, sub.error());
            return sub;
        }
        step(name, true);
        return sub;
    }

    // The file is open before its entry starts: one removed afterwards is
    // still read whole, one that cannot be opened leaves no entry behind.
    void addFile(const platform::OpenFolder &folder, const std::string &fileName, const std::string &name) {
        step(name, false);
        int error = 0;
        const std::unique_ptr<platform::OpenFile> file =
            folder.openFile(fileName, &error, shared_ ? kSharedFileTail : UINT64_MAX);
        if (!file) {
            skipped(name, error);
            return;
        }
        step(name, true);
        if (file->start() > 0) {
            LOG_WARN(LogModule::Global) << "log archive keeps only the last " << file->size() - file->start()
                                        << " bytes of " << name << ", which holds " << file->size();
            noteCut(name + ": only its last " + std::to_string(file->size() - file->start()) + " of " +
                    std::to_string(file->size()) + " bytes");
        }
        zip_.addFile(file->stream(), dateTimeOf(file->modified()), Poco::Path(name, Poco::Path::PATH_UNIX),
                     Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
        if (const int readError = file->readError()) {
            // The entry holds only the start of the file: a cut archive, but
            // for a file of the shared folder.
            if (!shared_ || ownFailure(readError)) {
                cutShort(name, readError);
            }
            LOG_WARN(LogModule::Global) << "log archive has only the start of " << name << ": "
                                        << std::strerror(readError);
            noteCut(name + ": only its start, " + std::strerror(readError));
        }
    }

    void noteCut(const std::string &note) {
        if (cutNotesFull_) {
            return;
        }
        if (cutNotes_.empty()) {
            cutNotes_ = "Files cut in this archive:";
        }
        if (cutNotes_.size() + 1 + note.size() + 4 > kMaxCutNotes) {
            cutNotes_ += "\n...";
            cutNotesFull_ = true;
            return;
        }
        cutNotes_ += "\n" + note;
    }

    Poco::Zip::Compress &zip_;
    const LogArchiveStep step_;
    bool shared_ = false;
    std::string cutNotes_;
    bool cutNotesFull_ = false;
};

// Why a log folder is not collected, for the folders that are left out
// rather than failing the archive.
void logSkippedFolder(const platform::OpenFolder &folder) {
    if (folder.error() == ELOOP) {
        LOG_WARN(LogModule::Global) << "log folder is a link, skipped: " << folder.path().string();
    } else if (folder.error() == ENOENT || folder.error() == ENOTDIR) {
        // A component that never ran has no logs; the others still go.
        LOG_INFO(LogModule::Global) << "log folder missing, skipped: " << folder.path().string();
    } else {
        LOG_WARN(LogModule::Global) << "log folder cannot be read, skipped: " << folder.path().string() << ": "
                                    << std::strerror(folder.error());
    }
}

void addLogFolders(LogCollector &collector, const fs::path &root) {
    for (const LogFolder &folder : kLogFolders) {
        if (*folder.component) {
            const platform::OpenFolder component = platform::OpenFolder::open(root, folder.component);
            if (!component.valid()) {
                if (!leftOutOnPurpose(component.error())) {
                    cutShort(component.path().string(), component.error());
                }
                if (component.error() == ELOOP || component.error() == EACCES || component.error() == EPERM) {
                    logSkippedFolder(component);
                }
                continue; // not installed
            }
        }
        platform::OpenFolder logs = platform::OpenFolder::open(root, folder.logs);
        if (!logs.valid()) {
            const bool missing = logs.error() == ENOENT || logs.error() == ENOTDIR;
            if (!*folder.component && missing) {
                throw Poco::FileNotFoundException((root / folder.logs).string());
            }
            if (!leftOutOnPurpose(logs.error())) {
                cutShort(logs.path().string(), logs.error());
            }
            logSkippedFolder(logs);
            continue;
        }
        collector.addFolder(std::move(logs), folder.tag, false);
    }
    // The temporary folder may be one other users can write to.
    platform::OpenFolder installer = platform::OpenFolder::openHostFolder(fs::path(xbase::getTempDir()), "QuillonLite");
    if (installer.valid()) {
        LOG_INFO(LogModule::Global) << "upload installLog log: " << installer.path().string();
        collector.addFolder(std::move(installer), "InstallLog", true);
    } else if (installer.error() != ENOENT && installer.error() != ENOTDIR) {
        if (ownFailure(installer.error())) {
            cutShort(installer.path().string(), installer.error());
        }
        logSkippedFolder(installer);
    }
}

void logArchiveError(const std::string &message, const std::string &displayText) {
    LOG_ERROR(LogModule::Global) << "upload log error: " << message << ", displayText: " << displayText;
}

void startOnDefaultPool(Poco::Runnable *task) {
    try {
        Poco::ThreadPool::defaultPool().start(*task);
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::Global) << "log task not started: " << e.displayText();
        delete task;
    }
}

// Runs the upload's answer handling only while the model lives.
void onUploaded(const std::weak_ptr<xbase::WeakFlag> &model, const std::u16string &fileName,
                const std::string &collectId, const std::string &userDeviceId, const std::string &deviceId,
                const UploadToFilepickerResponse &response) {
    if (model.expired()) {
        return;
    }
    if (response.httpStatusCode != 200) {
        LOG_INFO(LogModule::Global) << "UploadToFilepicker failed!";
        return;
    }
    LOG_INFO(LogModule::Global) << "UploadToFilepicker res.httpCode: " << response.httpStatusCode;
    std::map<std::string, std::string> extra{{"collect_id", collectId}, {"device_id", deviceId}, {"url", response.url}};
    if (!userDeviceId.empty()) {
        extra.emplace("user_device_id", userDeviceId);
    }
    VrelBusinessFacade::reportEvent("client_upload_log", 0, "ok", extra);
    startOnDefaultPool(new DeleteZipHandle(fileName));
}

} // namespace

std::u16string logArchiveFolder() {
    const fs::path root = installRoot();
    if (root.empty()) {
        return {};
    }
    return (archiveFolderPath(root, openArchiveFolder(root)) / "").u16string();
}

int createLogZipFile(const std::u16string &fileName, std::u16string *path) {
    const fs::path root = installRoot();
    if (root.empty()) {
        logArchiveError("the install root is unknown", "refused to collect from the file-system root");
        return 1;
    }
    const fs::path name(fileName);
    const platform::OpenFolder folder = openArchiveFolder(root);
    if (path) {
        *path = (archiveFolderPath(root, folder) / name).u16string();
    }
    try {
        if (!isPlainName(name)) {
            throw Poco::InvalidArgumentException("not a plain archive name", name.string());
        }
        if (!folder.valid()) {
            throw Poco::FileException("cannot open " + folder.path().string(), std::strerror(folder.error()));
        }
        // Collections cut short by a kill, before archives were written as
        // unnamed files, left their parts here; nothing else removes them.
        if (const int removed = platform::FileReplacement::removeLeftovers(folder, isArchiveName)) {
            LOG_INFO(LogModule::Global) << "log archive removed " << removed << " parts of earlier collections";
        }
        // Whatever happens below, no earlier archive of this name is left to
        // be mistaken for this one.
        if (const int error = folder.removeFile(name.string()); error && error != ENOENT) {
            throw Poco::FileException("cannot replace " + (folder.path() / name).string(), std::strerror(error));
        }
        // The archive appears under its name only when it is complete: a
        // failure leaves nothing behind for the crash reporter or the upload.
        platform::FileReplacement out(folder, name.string());
        if (!out.valid()) {
            throw Poco::CreateFileException((folder.path() / name).string(), std::strerror(out.error()));
        }
        // The compressor sets up a fresh deflater of some 270 KiB for each
        // file; without slack at the top of the heap those pages go back to
        // the kernel after every file and are faulted in and cleared again
        // for the next, which cost tens of times the deflating of small files
        // and grew faster than their number.
        platform::keepHeapSlackForTransfers();
        Poco::Zip::Compress zip(out.stream(), true);
        LogCollector collector(zip);
        addLogFolders(collector, root);
        if (!collector.cutNotes().empty()) {
            zip.setZipComment(collector.cutNotes());
        }
        zip.close();
        if (const int error = out.commit()) {
            throw Poco::WriteFileException((folder.path() / name).string(), std::strerror(error));
        }
    } catch (const Poco::Exception &e) {
        logArchiveError(e.message(), e.displayText());
        return 1;
    } catch (const std::exception &e) {
        logArchiveError(e.what(), e.what());
        return 1;
    }
    return 0;
}

void setLogArchiveStepForTest(LogArchiveStep step) {
    base::MutexLock lock(g_stepMutex);
    g_step = std::move(step);
}

std::shared_ptr<const VrelBodyFile> openLogArchive(const std::u16string &fileName) {
    const fs::path root = installRoot();
    const fs::path name(fileName);
    if (root.empty() || !isPlainName(name)) {
        return nullptr;
    }
    const platform::OpenFolder folder = openArchiveFolder(root);
    if (!folder.valid()) {
        return nullptr;
    }
    return VrelBodyFile::adopt(
        ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

void uploadLogFilePicker(const std::weak_ptr<xbase::WeakFlag> &model, const std::string &collectId,
                         const std::string &userDeviceId, const std::string &deviceId, const std::string &token,
                         const std::string &url) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::u16string fileName =
        u"log_file_picker_" + xbase::toWideString(std::to_string(now.count()), kUtf8) + u".zip";
    LOG_INFO(LogModule::Global) << "UploadLogFilePicker fileName:" << utf8(fileName);
    std::u16string archive;
    if (createLogZipFile(fileName, &archive) != 0) {
        LOG_INFO(LogModule::Global) << "UploadLogFilePicker createLogZipFile failed!";
        return;
    }
    LOG_INFO(LogModule::Global) << "UploadLogFilePicker createLogZipFile path:" << utf8(archive)
                                << " uploadUrl:" << url;
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(archive), ec);
    if (ec || !fs::exists(status)) {
        LOG_ERROR(LogModule::Global) << "The createLogZipFile is not existed";
        return;
    }
    UploadToFilepickerRequest request;
    // Sent from the file as it is read: the archive is never held in memory.
    request.file = openLogArchive(fileName);
    if (!request.file) {
        LOG_ERROR(LogModule::Global) << "UploadLogFilePicker cannot read the archive: " << utf8(archive);
        return;
    }
    request.authorization = token;
    request.url = url;
    VrelBusinessFacade::uploadToFilepicker(
        request, [model, fileName, collectId, userDeviceId, deviceId](const UploadToFilepickerResponse &response) {
            onUploaded(model, fileName, collectId, userDeviceId, deviceId, response);
        });
}

void DeleteZipHandle::run() {
    const fs::path root = installRoot();
    // Only a plain name inside the client log folder is ever removed.
    const fs::path name(fileName_);
    if (!root.empty() && isPlainName(name)) {
        const platform::OpenFolder folder = openArchiveFolder(root);
        const int error = folder.valid() ? folder.removeFile(name.string()) : folder.error();
        if (error && error != ENOENT) {
            LOG_ERROR(LogModule::Global) << "log archive not deleted: " << (folder.path() / name).string() << ", "
                                         << std::strerror(error);
        }
    }
    delete this;
}
