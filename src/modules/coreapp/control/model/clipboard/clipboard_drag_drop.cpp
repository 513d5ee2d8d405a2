// Drag-and-drop transfers: starting one towards the peer, and acting on the
// peer's automatic save or drop on this side.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/multitask/job_pool.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "platform/progress_dialog.h"
#include "platform/sysroot.h"
#include "platform/text.h"
#include "xbase/string_table.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCopyBufferSize = 0x40000;

bool is_folder_record(const platform::FILEDESCRIPTORW &d) {
    return (d.dwFlags & platform::FD_ATTRIBUTES) != 0 && (d.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::u16string last_component(const std::u16string &name) {
    const size_t slash = name.find_last_of(u'\\');
    return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

struct AutoSaveJob {
    platform::ComPtr<platform::IDataObject> object;
    fs::path destination;
    std::u16string destination_text;
    std::vector<platform::FILEDESCRIPTORW> descriptors;
    uint64_t total_bytes = 0;
    std::weak_ptr<Clipboard> engine;
    uint32_t file_contents_format = 0;
};

// Where the peer's names land below the destination. A folder of the peer
// merges into a local folder of its name; where a file (or a link, or anything
// else) holds that name, the folder is made under the next free name instead,
// and everything the peer puts below it follows it there, at any depth.
class ReceivedTree {
public:
    explicit ReceivedTree(fs::path destination) : destination_(std::move(destination)) {}

    // A name made only of names a folder may hold: nothing that climbs, roots
    // or names a drive or device.
    static bool accepts(const std::u16string &name) {
        std::vector<std::u16string> components;
        return splitPeerRelativePath(name, components);
    }

    // The local folder for the peer's folder path, made when missing; empty
    // when the name would leave the destination or the folder cannot be made.
    fs::path folder(const std::u16string &name) {
        std::vector<std::u16string> components;
        if (!splitPeerRelativePath(name, components)) {
            return {};
        }
        return folder(components, components.size());
    }

    // The local path wanted for the peer's file (its folders made); empty
    // when refused. The file's own name is settled when it is published.
    fs::path file(const std::u16string &name) {
        std::vector<std::u16string> components;
        if (!splitPeerRelativePath(name, components)) {
            return {};
        }
        const fs::path parent = folder(components, components.size() - 1);
        return parent.empty() ? fs::path() : parent / makePath(components.back());
    }

private:
    fs::path folder(const std::vector<std::u16string> &components, size_t count) {
        fs::path local = destination_;
        std::u16string key;
        for (size_t i = 0; i < count; ++i) {
            // The peer's names keep its rules: "Docs" and "docs" are one folder there.
            key += (i == 0 ? u"" : u"\\") + platform::toLowerAscii(components[i]);
            const auto known = made_.find(key);
            if (known != made_.end()) {
                local = known->second;
                continue;
            }
            local = make_folder(local / makePath(components[i]));
            if (local.empty()) {
                return {};
            }
            made_.emplace(key, local);
        }
        return local;
    }

    fs::path make_folder(const fs::path &wanted) {
        std::error_code ec;
        if (fs::is_directory(fs::status(wanted, ec)) && isPathUnderBase(destination_, wanted)) {
            return wanted;
        }
        // The name is taken by something that is not a folder of ours to fill.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path name = freeSiblingName(wanted, true);
            if (name.empty()) {
                break;
            }
            if (fs::create_directory(name, ec)) {
                if (name != wanted) {
                    WLOG_INFO(LogModule::Clipboard)
                        << u"a folder's name is taken here, saving it as " << name.filename().u16string();
                }
                return name;
            }
            if (ec != std::errc::file_exists) {
                break;
            }
        }
        WLOG_ERROR(LogModule::Clipboard) << u"cannot make the folder " << wanted.u16string();
        return {};
    }

    const fs::path destination_;
    std::map<std::u16string, fs::path> made_; // the peer's folder path (case folded) -> the local folder
};

enum class SaveResult { Saved, Failed, UserCancelled, Stopped };

// A file being received is written under a hidden name of its own beside
// its final one, so nothing shows a half-written file under that name (not
// even after a crash); it takes the final name only once complete. The name
// is short whatever the peer's is, so it always fits the file system.
fs::path partial_name(const fs::path &target) {
    static std::atomic<uint64_t> counter{0};
    return target.parent_path() /
           (".auto-save-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part");
}

// Gives the complete file its name: `wanted`, or the next free one when a file
// of that name appeared meanwhile. An existing file is never replaced.
fs::path publish(const fs::path &partial, const fs::path &wanted) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = freeSiblingName(wanted, false);
        if (name.empty()) {
            break;
        }
        int rc = ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a second link, then the first goes.
            rc = ::link(partial.c_str(), name.c_str());
            if (rc == 0) {
                ::unlink(partial.c_str());
            }
        }
        if (rc == 0) {
            return name;
        }
        if (errno != EEXIST) {
            LOG_ERROR(LogModule::Clipboard) << "cannot name the saved file, err=" << errno;
            break;
        }
    }
    return fs::path();
}

// Copies one stream into a new file named after `target` (or the next free
// name); nothing is left behind when it fails or is cancelled.
SaveResult save_stream(platform::IStream *stream, const fs::path &target, size_t index,
                       platform::ProgressDialog &dialog, const AutoSaveJob &job, const MultiTask::CancelToken &cancel,
                       uint64_t &bytes_done) {
    const fs::path partial = partial_name(target);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!file) {
        LOG_ERROR(LogModule::Clipboard) << "CreateFile failed for file[" << index << "], err=" << errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(partial.c_str());
        }
        return SaveResult::Failed;
    }
    stream->Seek(0, platform::STREAM_SEEK_SET, nullptr);
    std::string buffer(kCopyBufferSize, '\0');
    SaveResult result = SaveResult::Saved;
    while (true) {
        if (cancel.cancelled()) {
            result = SaveResult::Stopped;
            break;
        }
        if (dialog.hasUserCancelled()) {
            LOG_INFO(LogModule::Clipboard) << "user cancelled during file[" << index << "]";
            result = SaveResult::UserCancelled;
            break;
        }
        uint32_t read = 0;
        const platform::HRESULT hr = stream->Read(buffer.data(), kCopyBufferSize, &read);
        if (platform::failed(hr)) {
            // A failed read leaves a file that is not the peer's: it goes.
            LOG_ERROR(LogModule::Clipboard) << "Read failed for file[" << index << "], hr=" << hr;
            result = SaveResult::Failed;
            break;
        }
        if (read > 0 && std::fwrite(buffer.data(), 1, read, file) != read) {
            LOG_ERROR(LogModule::Clipboard) << "WriteFile failed for file[" << index << "], err=" << errno;
            result = SaveResult::Failed;
            break;
        }
        bytes_done += read;
        if (job.total_bytes != 0) {
            dialog.setProgress(bytes_done, job.total_bytes);
        }
        if (hr == platform::S_FALSE || read == 0) {
            break;
        }
    }
    if (std::fclose(file) != 0 && result == SaveResult::Saved) {
        LOG_ERROR(LogModule::Clipboard) << "WriteFile failed for file[" << index << "], err=" << errno;
        result = SaveResult::Failed;
    }
    if (result == SaveResult::Saved && publish(partial, target).empty()) {
        result = SaveResult::Failed;
    }
    if (result != SaveResult::Saved) {
        ::unlink(partial.c_str());
    }
    return result;
}

void run_auto_save(const AutoSaveJob &job, const MultiTask::CancelToken &cancel) {
    std::unique_ptr<platform::ProgressDialog> dialog = platform::createProgressDialog();
    const std::u16string copying = StringTable::getString(u"CLIPBOARD_COPYING");
    dialog->setTitle(copying);
    dialog->setLine(2, StringTable::getString(u"CLIPBOARD_COPYING_TO") + u" '" + job.destination_text + u"'");
    dialog->start();
    dialog->setProgress(0, job.total_bytes == 0 ? 1 : job.total_bytes);
    std::error_code ec;
    fs::create_directories(job.destination, ec);
    ReceivedTree tree(job.destination);

    uint32_t total_count = 0;
    uint32_t success_count = 0;
    std::u16string first_name;
    bool saved_something = false;
    bool cancelled = false;
    bool stopped = false;
    uint64_t bytes_done = 0;
    for (size_t i = 0; i < job.descriptors.size(); ++i) {
        if (cancel.cancelled()) {
            stopped = true;
            break;
        }
        if (dialog->hasUserCancelled()) {
            LOG_INFO(LogModule::Clipboard) << "user cancelled at file[" << i << "]";
            cancelled = true;
            break;
        }
        const auto &record = job.descriptors[i];
        const std::u16string name = platform::descriptorName(record);
        if (is_folder_record(record)) {
            LOG_INFO(LogModule::Clipboard) << "creating dir[" << i << "]";
            if (!ReceivedTree::accepts(name)) {
                WLOG_WARN(LogModule::Clipboard) << u"refused folder name from the peer: " << name;
                continue;
            }
            if (!tree.folder(name).empty()) {
                saved_something = true;
            }
            continue;
        }
        ++total_count;
        if (first_name.empty()) {
            first_name = last_component(name);
        }
        dialog->setLine(1, copying + u" '" + last_component(name) + u"'");
        LOG_INFO(LogModule::Clipboard) << "saving file[" << i << "]";
        if (!ReceivedTree::accepts(name)) {
            WLOG_WARN(LogModule::Clipboard) << u"refused file name from the peer: " << name;
            continue;
        }
        platform::FORMATETC asked{job.file_contents_format, std::nullopt, platform::DVASPECT_CONTENT,
                                  static_cast<int32_t>(i), platform::TYMED_ISTREAM};
        platform::STGMEDIUM medium;
        const platform::HRESULT hr = job.object->GetData(&asked, &medium);
        if (hr != platform::S_OK || !medium.pstm) {
            LOG_ERROR(LogModule::Clipboard)
                << "GetData(CF_FILECONTENTS, " << i << ") failed, hr=0x" << std::hex << static_cast<uint32_t>(hr);
            platform::releaseStgMedium(&medium);
            continue;
        }
        const fs::path target = tree.file(name);
        if (target.empty()) {
            platform::releaseStgMedium(&medium);
            continue;
        }
        const SaveResult result = save_stream(medium.pstm, target, i, *dialog, job, cancel, bytes_done);
        platform::releaseStgMedium(&medium);
        if (result == SaveResult::Saved) {
            LOG_INFO(LogModule::Clipboard) << "file[" << i << "] saved OK";
            ++success_count;
            saved_something = true;
        } else if (result == SaveResult::UserCancelled) {
            cancelled = true;
            break;
        } else if (result == SaveResult::Stopped) {
            stopped = true;
            break;
        }
    }
    dialog->stop();
    if (stopped || cancel.cancelled()) {
        // The engine stopped (its session ended): the peer can no longer be
        // told, and the file in progress was discarded, not counted.
        LOG_WARN(LogModule::Clipboard) << "automatic saving stopped with the engine: " << success_count << " of "
                                       << total_count << " file(s) saved, the rest not";
        return;
    }
    if (cancelled) {
        LOG_INFO(LogModule::Clipboard) << "transfer cancelled by user";
    } else if (saved_something) {
        LOG_INFO(LogModule::Clipboard) << "files saved successfully";
    } else {
        LOG_ERROR(LogModule::Clipboard) << "no files were saved";
    }
    if (auto engine = job.engine.lock()) {
        zq_pb::ClipboardRequest request;
        auto *done = request.mutable_auto_save_complete();
        done->set_total_count(total_count);
        done->set_success_count(success_count);
        done->set_first_file_name(tostring(first_name));
        LOG_INFO(LogModule::Clipboard) << "Sending auto_save_complete: total=" << total_count
                                       << ", success=" << success_count << ", first_file=" << done->first_file_name();
        engine->send_request(request);
    }
}

} // namespace

Clipboard::DragDropOffer Clipboard::initiate_drag_drop_transfer(const std::vector<std::u16string> &paths,
                                                                const std::string &dest_path, bool auto_save,
                                                                bool ole_drop, double x, double y, int32_t screen_id) {
    return make_drag_drop_offer(paths, dest_path, auto_save, ole_drop, x, y, screen_id, {});
}

void Clipboard::offer_drag_drop_transfer(std::vector<std::u16string> paths, std::string dest_path, bool auto_save,
                                         bool ole_drop, double x, double y, int32_t screen_id,
                                         std::function<void(const DragDropOffer &)> done) {
    // The asker hears once whatever happens: an offer dropped unmade (the
    // engine stopped before or while it was made) is one that did not go, with
    // every path failed, so that the asker's count of offers in the making ends.
    struct Reply {
        std::function<void(const DragDropOffer &)> done;
        std::vector<std::u16string> paths;
        bool answered = false;
        void answer(const DragDropOffer &offer) {
            answered = true;
            done(offer);
        }
        ~Reply() {
            if (answered) {
                return;
            }
            LOG_WARN(LogModule::Clipboard) << "drag-drop offer not made: the engine is not running";
            DragDropOffer refused;
            for (const std::u16string &path : paths) {
                refused.left_out.push_back({path, 1});
            }
            try {
                done(refused);
            } catch (const std::exception &e) {
                LOG_ERROR(LogModule::Clipboard) << "drag-drop offer reply: " << e.what();
            }
        }
    };
    auto reply = std::make_shared<Reply>();
    reply->done = std::move(done);
    reply->paths = paths;
    auto job = [this, paths = std::move(paths), dest_path = std::move(dest_path), auto_save, ole_drop, x, y, screen_id,
                reply](const MultiTask::CancelToken &cancel) {
        const DragDropOffer offer = make_drag_drop_offer(paths, dest_path, auto_save, ole_drop, x, y, screen_id,
                                                         [&cancel] { return cancel.cancelled(); });
        if (!cancel.cancelled()) {
            reply->answer(offer);
        }
    };
    if (!started_.load() || !drag_offers_) {
        return; // the reply, dropped with the job, says so
    }
    drag_offers_->post(std::move(job));
}

Clipboard::DragDropOffer Clipboard::make_drag_drop_offer(const std::vector<std::u16string> &paths,
                                                         const std::string &dest_path, bool auto_save, bool ole_drop,
                                                         double x, double y, int32_t screen_id,
                                                         const std::function<bool()> &cancelled) {
    // What would go is counted first: when it cannot go after all, the user
    // is told how many files that was.
    DragDropOffer offer_made;
    if (paths.empty()) {
        LOG_ERROR(LogModule::Clipboard) << "Cannot initiate drag-drop: empty paths";
        return offer_made;
    }
    LOG_INFO(LogModule::Clipboard) << "file count=" << paths.size();
    auto list = ClipFileDescriptor::create_from_paths(0, paths, cancelled);
    if (cancelled && cancelled()) {
        return offer_made; // an incomplete list never goes
    }
    offer_made.left_out = list->left_out();
    offer_made.offered_files = static_cast<uint32_t>(std::min<size_t>(list->file_count(), UINT32_MAX));
    list->for_each(0, list->size(), [&](const std::u16string &, const platform::FILEDESCRIPTORW &d) {
        if (offer_made.first_file_name.empty() && !is_folder_record(d)) {
            offer_made.first_file_name = last_component(platform::descriptorName(d));
        }
    });
    if (!is_started()) {
        LOG_ERROR(LogModule::Clipboard) << "Cannot initiate drag-drop: not started";
        return offer_made;
    }
    if (list->size() == 0) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to create file descriptors from paths";
        return offer_made;
    }
    {
        base::MutexLock lock(file_source_mutex_);
        if (!auto_save) {
            drag_entries_.remove_if([](const DragEntry &entry) { return !entry.bound; });
            DragEntry entry;
            entry.pending = list;
            drag_entries_.push_back(std::move(entry));
        } else {
            if (current_drag_.active) {
                LOG_INFO(LogModule::Clipboard)
                    << "Evicting existing controlled drag-drop, task_id=" << current_drag_.task_id;
            }
            current_drag_ = CurrentDrag{};
            current_drag_.active = true;
            current_drag_.source.stream_ready = true;
            current_drag_.source.descriptors = list;
        }
    }
    zq_pb::ClipboardRequest request;
    auto *offer = request.mutable_format_list();
    for (const char *name : {platform::kFileGroupDescriptorW, platform::kFileContents}) {
        auto *format = offer->add_formats();
        const uint32_t id = desktop().registerFormat(name);
        format->set_id(id);
        format->set_name(desktop().formatName(id));
    }
    if (ole_drop) {
        offer->set_has_action(1);
        offer->mutable_ole_drop()->set_target_x(x);
        offer->mutable_ole_drop()->set_target_y(y);
        offer->mutable_ole_drop()->set_screen_id(screen_id);
        LOG_INFO(LogModule::Clipboard) << "Sending drag-drop format list with " << offer->formats_size()
                                       << " formats, ole_drop=(" << x << ", " << y << "), screen_id=" << screen_id;
    } else if (auto_save) {
        offer->set_has_action(1);
        auto *save = offer->mutable_auto_save();
        if (!dest_path.empty()) {
            save->set_dest_path(dest_path);
        }
        LOG_INFO(LogModule::Clipboard) << "Sending drag-drop format list with " << offer->formats_size()
                                       << " formats, auto_save"
                                       << ", dest_path_len=" << dest_path.size();
    } else {
        LOG_INFO(LogModule::Clipboard) << "Sending clipboard format list with " << offer->formats_size() << " formats";
    }
    if (!send_request(request)) {
        base::MutexLock lock(file_source_mutex_);
        if (auto_save) {
            current_drag_ = CurrentDrag{};
        } else if (!drag_entries_.empty() && !drag_entries_.back().bound) {
            drag_entries_.pop_back();
        }
        LOG_ERROR(LogModule::Clipboard) << "Failed to send format list request for drag-drop";
        return offer_made;
    }
    offer_made.sent = true;
    return offer_made;
}

void Clipboard::perform_auto_save_files(const std::u16string &dest_path) {
    std::shared_ptr<ClipFileDataObject> object;
    {
        base::MutexLock lock(live_ids_mutex_);
        object = data_obj_;
    }
    if (!object || !object->ole_object()) {
        LOG_ERROR(LogModule::Clipboard) << "data_obj is null, cannot save files";
        fail_auto_save({});
        return;
    }
    // The peer names a folder; files go there only when it lies inside this
    // user's Downloads, otherwise into Downloads itself.
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    fs::path destination = downloads;
    if (downloads.empty()) {
        LOG_ERROR(LogModule::Clipboard) << "dest_path is empty and FOLDERID_Downloads unavailable";
    } else if (dest_path.empty()) {
        LOG_INFO(LogModule::Clipboard) << "using fallback dest_path (Downloads)";
    } else {
        const fs::path wanted = getCanonicalPath(makePath(dest_path));
        if (!wanted.empty() && isPathUnderBase(downloads, wanted)) {
            destination = wanted;
        } else {
            WLOG_WARN(LogModule::Clipboard) << u"dest_path outside Downloads refused: " << dest_path;
        }
    }
    LOG_INFO(LogModule::Clipboard) << "perform_auto_save_files: dest_path_len=" << dest_path.size();
    platform::FORMATETC asked{desktop().registerFormat(platform::kFileGroupDescriptorW), std::nullopt,
                              platform::DVASPECT_CONTENT, -1, platform::TYMED_HGLOBAL};
    platform::STGMEDIUM medium;
    const platform::HRESULT hr = object->ole_object()->GetData(&asked, &medium);
    if (hr != platform::S_OK || !medium.hGlobal) {
        LOG_ERROR(LogModule::Clipboard) << "GetData(CF_FILEGROUPDESCRIPTORW) failed, hr=0x" << std::hex
                                        << static_cast<uint32_t>(hr);
        platform::releaseStgMedium(&medium);
        fail_auto_save({0, {}, destination.u8string()});
        return;
    }
    auto descriptors = platform::decodeFileGroupDescriptor(*medium.hGlobal);
    platform::releaseStgMedium(&medium);
    if (!descriptors) {
        LOG_ERROR(LogModule::Clipboard) << "GlobalLock failed for FILEGROUPDESCRIPTORW";
        fail_auto_save({0, {}, destination.u8string()});
        return;
    }
    LOG_INFO(LogModule::Clipboard) << "file count = " << descriptors->size();
    AutoSaveJob job;
    AutoSaveFailureInfo announced;
    for (const auto &d : *descriptors) {
        if (is_folder_record(d)) {
            continue;
        }
        if (announced.total_count++ == 0) {
            announced.first_file_name = tostring(last_component(platform::descriptorName(d)));
        }
        if ((d.dwFlags & platform::FD_FILESIZE) != 0) {
            job.total_bytes += platform::descriptorFileSize(d);
        }
    }
    // A folder that cannot be made or written would fail every file one by
    // one; the save ends here instead, with the peer and the user told.
    std::error_code ec;
    if (!destination.empty()) {
        fs::create_directories(destination, ec);
    }
    if (destination.empty() || !fs::is_directory(destination, ec) || ::access(destination.c_str(), W_OK | X_OK) != 0) {
        LOG_ERROR(LogModule::Clipboard) << "download folder cannot be written: " << destination.u8string();
        announced.folder = destination.u8string();
        fail_auto_save(announced);
        return;
    }
    job.object = platform::ComPtr<platform::IDataObject>(object->ole_object());
    job.destination = destination;
    job.destination_text = destination.u16string();
    job.descriptors = std::move(*descriptors);
    job.engine = weak_from_this();
    job.file_contents_format = desktop().registerFormat(platform::kFileContents);
    auto shared_job = std::make_shared<const AutoSaveJob>(std::move(job));
    if (!auto_saves_ || !auto_saves_->post([shared_job = std::move(shared_job)](const MultiTask::CancelToken &cancel) {
            run_auto_save(*shared_job, cancel);
        })) {
        LOG_ERROR(LogModule::Clipboard) << "automatic saving refused: the engine is stopping";
        announced.folder = destination.u8string();
        fail_auto_save(announced);
    }
}

MultiTask::JobPool &Clipboard::auto_save_pool() {
    // The process's: an engine may end on one of its threads (the last
    // reference to it held by a save), which a pool of its own could not join.
    static MultiTask::JobPool pool("auto-save", 4);
    return pool;
}

void Clipboard::fail_auto_save(const AutoSaveFailureInfo &info) {
    zq_pb::ClipboardRequest request;
    auto *done = request.mutable_auto_save_complete();
    done->set_total_count(info.total_count);
    done->set_success_count(0);
    done->set_first_file_name(info.first_file_name);
    LOG_INFO(LogModule::Clipboard) << "Sending auto_save_complete: total=" << info.total_count
                                   << ", success=0, first_file=" << info.first_file_name;
    send_request(request);
    AutoSaveFailureInfo copy = info;
    try {
        eventAutoSaveFailed.notify(nullptr, copy);
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Clipboard) << "auto-save failure notice: " << e.what();
    }
}

void Clipboard::send_drag_drop_paste_ipc(int32_t screen_id, double x, double y) {
    LOG_INFO(LogModule::Clipboard) << "Dispatching IpcDragDropPaste to main thread: screen_id=" << screen_id
                                   << ", x=" << x << ", y=" << y;
    // The service proxy belongs to the GUI thread.
    postUiTask(
        [screen_id, x, y] {
            CoreApplication *app = CoreApplication::existingInstance();
            if (app && app->getIpcSvrProxy()) {
                app->getIpcSvrProxy()->sendDragDropPaste(screen_id, x, y);
            } else {
                LOG_ERROR(LogModule::Clipboard) << "CoreApplication or IpcSvrProxy not available for IpcDragDropPaste";
            }
        },
        0, false);
}

void Clipboard::report_paste_files(uint32_t task_id) {
    PasteStats stats;
    {
        base::MutexLock lock(request_mutex_);
        auto it = paste_stats_.find(task_id);
        if (it == paste_stats_.end()) {
            return;
        }
        stats = it->second;
        paste_stats_.erase(it);
    }
    LOG_INFO(LogModule::Clipboard) << "report: paste_files"
                                   << ", count_num:" << stats.item_count << ", type_string:" << stats.type_string;
    std::vector<DataReportProperty> properties{{"content_num", static_cast<int64_t>(stats.item_count)},
                                               {"type_string", stats.type_string}};
    postUiTask([properties] { DataReport::reportEvent("paste_files", properties, false, 3); }, 0, false);
}
