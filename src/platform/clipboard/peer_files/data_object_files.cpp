#include "platform/clipboard/peer_files/data_object_files.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "base/log/log.h"
#include "platform/agile_object.h"
#include "platform/clipboard/peer_files/mount_folders.h"
#include "platform/clipboard/peer_files/owned_range_stream.h"
#include "platform/clipboard/peer_files/peer_file_reads.h"
#include "platform/message_window.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRunTask = kWmUser + 201;
constexpr uint32_t kCloseWindow = kWmUser + 202;

// The message window that carries tasks to its thread; closed from that
// thread when the last poster goes.
struct TaskWindow {
    Hwnd hwnd = 0;
    std::thread::id thread;
    ~TaskWindow() { postMessage(hwnd, kCloseWindow, 0, 0); }
};

// An item whose stream is agile and clones: read from any thread, each read
// on a clone of its own, so several ranges of one file are in flight at once.
struct AgileItem {
    ComPtr<IStream> origin;            // only cloned, never read
    std::vector<ComPtr<IStream>> idle; // clones between reads (Shared::mutex)
};

// What the mount's reads share with the tasks on the owner's thread.
struct Shared {
    // The owner's thread only; the object goes once the offer is revoked.
    ComPtr<IDataObject> object;
    FileGroupFormats formats;
    std::map<int64_t, ComPtr<IStream>> streams;
    base::Mutex mutex;
    std::map<int64_t, std::shared_ptr<AgileItem>> agile GUARDED_BY(mutex);
};

enum class Waited { Done, TimedOut, Cancelled, NotPosted };

// Runs task on the owner's thread and waits for it at most the time-out, or
// until cancel says the offer was revoked. A task whose waiter gave up before
// it started is dropped: nobody takes its result.
Waited runOnOwner(const OwnerThreadPost &owner, std::chrono::milliseconds timeout, const MultiTask::CancelToken *cancel,
                  std::function<void()> task) {
    if (owner.isCurrent && owner.isCurrent()) {
        task();
        return Waited::Done;
    }
    struct Call {
        base::Mutex mutex;
        std::condition_variable changed;
        bool done GUARDED_BY(mutex) = false;
        bool cancelled GUARDED_BY(mutex) = false;
        bool abandoned GUARDED_BY(mutex) = false;
    };
    auto call = std::make_shared<Call>();
    auto run = std::make_shared<std::function<void()>>(std::move(task));
    if (!owner.post || !owner.post([call, run] {
            {
                base::MutexLock lock(call->mutex);
                if (call->abandoned) {
                    return;
                }
            }
            (*run)();
            {
                base::MutexLock lock(call->mutex);
                call->done = true;
            }
            call->changed.notify_all();
        })) {
        return Waited::NotPosted;
    }
    // Ends (waiting for a wake-up in progress) after the lock below is let go.
    MultiTask::CancelToken::Subscription wake;
    if (cancel) {
        wake = cancel->onCancel([call] {
            {
                base::MutexLock lock(call->mutex);
                call->cancelled = true;
            }
            call->changed.notify_all();
        });
    }
    base::MutexLock lock(call->mutex);
    lock.waitFor(call->changed, timeout, [&call] {
        call->mutex.assertHeld();
        return call->done || call->cancelled;
    });
    if (call->done) {
        return Waited::Done;
    }
    call->abandoned = true;
    return call->cancelled ? Waited::Cancelled : Waited::TimedOut;
}

int readFailed(int64_t listIndex, uint64_t at, HRESULT hr) {
    LOG_ERROR(LogModule::Clipboard) << "peer files: entry " << listIndex << " read failed at " << at << ", hr=0x"
                                    << std::hex << static_cast<uint32_t>(hr);
    return -EIO;
}

// The stream's own buffers: the first answer is taken as it is, and only a
// range the stream gives in parts is put together.
int readOwned(OwnedRangeStream &stream, int64_t listIndex, uint64_t offset, uint32_t size, std::string &out) {
    out.clear();
    std::string part;
    while (out.size() < size) {
        const HRESULT hr = stream.ReadOwned(static_cast<uint32_t>(size - out.size()), part);
        if (failed(hr)) {
            return readFailed(listIndex, offset + out.size(), hr);
        }
        if (part.empty()) {
            break;
        }
        if (part.size() > size - out.size()) {
            part.resize(size - out.size());
        }
        if (out.empty()) {
            out = std::move(part);
        } else {
            out += part;
        }
    }
    return 0;
}

// Exactly the range from the stream: Seek, then Read until it is full or the file ends.
int readStream(IStream &stream, int64_t listIndex, uint64_t offset, uint32_t size, std::string &out) {
    if (failed(stream.Seek(static_cast<int64_t>(offset), STREAM_SEEK_SET, nullptr))) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: entry " << listIndex << " cannot seek to " << offset;
        return -EIO;
    }
    if (auto *owned = dynamic_cast<OwnedRangeStream *>(&stream)) {
        return readOwned(*owned, listIndex, offset, size, out);
    }
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        uint32_t got = 0;
        const HRESULT hr = stream.Read(&out[done], static_cast<uint32_t>(size - done), &got);
        if (failed(hr)) {
            return readFailed(listIndex, offset + done, hr);
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    out.resize(done);
    return 0;
}

// On the owner's thread: the item's stream, asked for once. An agile stream
// that clones moves to the shared agile items (it is read elsewhere from then on).
ComPtr<IStream> streamOnOwner(Shared &shared, int64_t listIndex) {
    if (!shared.object) {
        return nullptr; // revoked
    }
    {
        // Read elsewhere already: asking the peer again would only replace
        // the clones the reads share.
        base::MutexLock lock(shared.mutex);
        if (shared.agile.count(listIndex) != 0) {
            return nullptr;
        }
    }
    ComPtr<IStream> &stream = shared.streams[listIndex];
    if (!stream) {
        FORMATETC format{shared.formats.contents, std::nullopt, DVASPECT_CONTENT, static_cast<int32_t>(listIndex),
                         TYMED_ISTREAM};
        STGMEDIUM medium;
        const HRESULT hr = shared.object->GetData(&format, &medium);
        if (hr == S_OK && medium.pstm) {
            stream = ComPtr<IStream>(medium.pstm);
        }
        releaseStgMedium(&medium);
        if (!stream) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: no stream for entry " << listIndex << ", hr=0x" << std::hex
                                            << static_cast<uint32_t>(hr);
            shared.streams.erase(listIndex);
            return nullptr;
        }
        ComPtr<IUnknown> agile;
        IStream *clone = nullptr;
        if (stream->QueryInterface(IID_IAgileObject, reinterpret_cast<void **>(agile.put())) == S_OK && agile &&
            stream->Clone(&clone) == S_OK && clone) {
            auto item = std::make_shared<AgileItem>();
            item->origin = std::move(stream);
            item->idle.push_back(ComPtr<IStream>::adopt(clone));
            shared.streams.erase(listIndex);
            base::MutexLock lock(shared.mutex);
            shared.agile[listIndex] = std::move(item);
            return nullptr;
        }
    }
    return stream;
}

// What the owner's thread answers for an item whose stream turned out agile.
constexpr int kReadAsAgile = 1;

class ObjectRangeReader : public PeerFileRangeReader {
public:
    ObjectRangeReader(std::shared_ptr<Shared> shared, OwnerThreadPost owner, std::chrono::milliseconds timeout)
        : shared_(std::move(shared)), owner_(std::move(owner)), timeout_(timeout) {}

    int readRange(int64_t listIndex, uint64_t offset, uint32_t size, std::string &out,
                  const MultiTask::CancelToken &cancel) override {
        if (auto item = agileItem(listIndex)) {
            return readAgile(std::move(item), listIndex, offset, size, out);
        }
        int rc = -EIO;
        {
            // One read at a time on the owner's thread: it pumps while it
            // waits on the peer, so a second task would run inside the first
            // one's wait, and a stream has one position.
            base::MutexLock turn(turn_);
            if (cancel.cancelled()) {
                return -EIO;
            }
            // The reads that came together wait here while the first one has
            // the stream: once it turned out agile, they read through it at
            // once instead of a turn each on the owner's thread.
            if (auto item = agileItem(listIndex)) {
                turn.unlock();
                return readAgile(std::move(item), listIndex, offset, size, out);
            }
            struct Answer {
                int rc = -EIO;
                std::string bytes;
            };
            auto answer = std::make_shared<Answer>();
            std::shared_ptr<Shared> shared = shared_;
            const Waited waited = runOnOwner(owner_, timeout_, &cancel, [shared, answer, listIndex, offset, size] {
                if (ComPtr<IStream> stream = streamOnOwner(*shared, listIndex)) {
                    answer->rc = readStream(*stream.get(), listIndex, offset, size, answer->bytes);
                    return;
                }
                base::MutexLock lock(shared->mutex);
                answer->rc = shared->agile.count(listIndex) != 0 ? kReadAsAgile : -EIO;
            });
            if (waited != Waited::Done) {
                LOG_ERROR(LogModule::Clipboard) << "peer files: entry " << listIndex << " at " << offset << ": "
                                                << (waited == Waited::Cancelled  ? "the offer was revoked"
                                                    : waited == Waited::TimedOut ? "no answer within the time-out"
                                                                                 : "the data object's thread is gone");
                return -EIO;
            }
            rc = answer->rc;
            out = std::move(answer->bytes);
        }
        if (rc == kReadAsAgile) {
            if (auto item = agileItem(listIndex)) {
                return readAgile(std::move(item), listIndex, offset, size, out);
            }
            rc = -EIO;
        }
        return rc;
    }

private:
    std::shared_ptr<AgileItem> agileItem(int64_t listIndex) {
        base::MutexLock lock(shared_->mutex);
        const auto found = shared_->agile.find(listIndex);
        return found == shared_->agile.end() ? nullptr : found->second;
    }

    // The range through a clone of the item's stream, on this read's own
    // thread: side by side with every other read. The stream's own wait ends
    // it (the engine's fails once its object is let go).
    int readAgile(std::shared_ptr<AgileItem> item, int64_t listIndex, uint64_t offset, uint32_t size,
                  std::string &out) {
        ComPtr<IStream> clone;
        {
            base::MutexLock lock(shared_->mutex);
            if (!item->idle.empty()) {
                clone = std::move(item->idle.back());
                item->idle.pop_back();
            } else {
                IStream *made = nullptr;
                if (item->origin->Clone(&made) == S_OK && made) {
                    clone = ComPtr<IStream>::adopt(made);
                }
            }
        }
        if (!clone) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: entry " << listIndex << " cannot be cloned";
            return -EIO;
        }
        const int rc = readStream(*clone.get(), listIndex, offset, size, out);
        base::MutexLock lock(shared_->mutex);
        item->idle.push_back(std::move(clone));
        return rc;
    }

    base::Mutex turn_;
    std::shared_ptr<Shared> shared_;
    OwnerThreadPost owner_;
    std::chrono::milliseconds timeout_;
};

std::atomic<uint32_t> g_offerCounter{0};

} // namespace

OwnerThreadPost postToCurrentThread() {
    auto window = std::make_shared<TaskWindow>();
    window->thread = std::this_thread::get_id();
    window->hwnd = createMessageWindow([](Hwnd hwnd, uint32_t msg, uintptr_t, intptr_t lParam) -> intptr_t {
        if (msg == kRunTask) {
            std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()> *>(lParam));
            try {
                (*task)();
            } catch (const std::exception &e) {
                LOG_ERROR(LogModule::Clipboard) << "peer files: a task failed: " << e.what();
            }
        } else if (msg == kCloseWindow) {
            destroyWindow(hwnd);
        }
        return 0;
    });
    OwnerThreadPost owner;
    owner.post = [window](std::function<void()> fn) {
        auto *task = new std::function<void()>(std::move(fn));
        if (!postMessage(window->hwnd, kRunTask, 0, reinterpret_cast<intptr_t>(task), [task] { delete task; })) {
            delete task;
            return false;
        }
        return true;
    };
    owner.isCurrent = [window] { return std::this_thread::get_id() == window->thread; };
    return owner;
}

std::optional<std::vector<FILEDESCRIPTORW>> readFileGroup(IDataObject *object, const FileGroupFormats &formats,
                                                          std::string *reason) {
    FORMATETC format{formats.descriptors, std::nullopt, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium;
    const HRESULT hr = object->GetData(&format, &medium);
    std::optional<std::vector<FILEDESCRIPTORW>> list;
    if (hr != S_OK || !medium.hGlobal) {
        *reason = "the descriptor list cannot be read (hr=" + std::to_string(hr) + ")";
    } else if (!(list = decodeFileGroupDescriptor(*medium.hGlobal))) {
        *reason = "the descriptor list is malformed";
    }
    releaseStgMedium(&medium);
    return list;
}

std::unique_ptr<DataObjectFiles> DataObjectFiles::mount(ComPtr<IDataObject> object, const FileGroupFormats &formats,
                                                        OwnerThreadPost post, std::chrono::milliseconds timeout,
                                                        MultiTask::JobPool &pool, const MultiTask::CancelToken *cancel,
                                                        std::string *reason) {
    if (auto missing = fuseUnavailableReason()) {
        *reason = "FUSE is not available: " + *missing;
        return nullptr;
    }
    IDataObject *raw = object.get();
    auto fetched = std::make_shared<std::pair<std::optional<std::vector<FILEDESCRIPTORW>>, std::string>>();
    const Waited waited = runOnOwner(post, timeout, cancel, [raw, formats, fetched, object] {
        std::string why;
        fetched->first = readFileGroup(raw, formats, &why);
        fetched->second = why;
    });
    if (waited != Waited::Done) {
        *reason = waited == Waited::Cancelled ? "the offer ended before its descriptor list came"
                                              : "the descriptor list: no answer from the data object's thread";
        return nullptr;
    }
    if (!fetched->first) {
        *reason = fetched->second;
        return nullptr;
    }
    auto tree = std::make_shared<const PeerFileTree>(*fetched->first, static_cast<int64_t>(std::time(nullptr)));
    for (const auto &refusal : tree->refused()) {
        LOG_WARN(LogModule::Clipboard) << "peer files: entry " << refusal.index << " refused: " << refusal.reason;
    }
    const fs::path folder = makeOfferFolder("offer-" + std::to_string(++g_offerCounter), reason);
    if (folder.empty()) {
        return nullptr;
    }
    auto shared = std::make_shared<Shared>();
    shared->object = std::move(object);
    shared->formats = formats;
    auto reader = std::make_shared<ObjectRangeReader>(shared, post, timeout);
    std::unique_ptr<DataObjectFiles> files(new DataObjectFiles);
    PeerFilesMount::Options options;
    options.timeout = timeout;
    files->mount_ = PeerFilesMount::mount(folder, tree, reader, pool, options, reason);
    if (!files->mount_) {
        std::string ignored;
        removeOfferFolder(folder, &ignored);
        return nullptr;
    }
    // The streams and the object are let go on the owner's thread (the
    // engine's object then fails the ranges its streams still wait on).
    files->release_ = [shared, post] {
        auto release = [shared] {
            shared->streams.clear();
            std::map<int64_t, std::shared_ptr<AgileItem>> agile;
            {
                base::MutexLock lock(shared->mutex);
                agile.swap(shared->agile);
            }
            agile.clear();
            shared->object = nullptr;
        };
        if (!(post.isCurrent && post.isCurrent()) && post.post && post.post(release)) {
            return;
        }
        release();
    };
    return files;
}

DataObjectFiles::~DataObjectFiles() {
    revoke();
    // Waits for the reads still running: the object was let go above, so a
    // stream waiting on the peer for it ends.
    mount_.reset();
}

const fs::path &DataObjectFiles::folder() const {
    return mount_->path();
}

std::vector<fs::path> DataObjectFiles::topLevelPaths() const {
    std::vector<fs::path> paths;
    for (const auto &name : mount_->tree().topLevelNames()) {
        paths.push_back(mount_->path() / fs::u8path(name));
    }
    return paths;
}

void DataObjectFiles::revoke() {
    if (mount_) {
        mount_->revoke();
    }
    if (auto release = std::exchange(release_, nullptr)) {
        release();
    }
}

} // namespace platform
