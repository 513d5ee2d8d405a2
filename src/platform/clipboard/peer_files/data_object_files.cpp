#include "platform/clipboard/peer_files/data_object_files.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "base/log/log.h"
#include "platform/agile_object.h"
#include "platform/message_window.h"
#include "platform/clipboard/peer_files/mount_folders.h"
#include "platform/clipboard/peer_files/owned_range_stream.h"
#include "platform/clipboard/peer_files/peer_file_reads.h"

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
    std::vector<ComPtr<IStream>> idle; // clones between reads
};

// One read handed to another thread, and the wait for it. Each waits on a
// condition of its own: an answer wakes its reader only, not every reader of
// the offer.
struct Call {
    std::condition_variable answered;
    bool done = false; // Shared::mutex
    int rc = -EIO;
    std::string bytes;
};

// What the mount's reads share with the tasks on the owner's thread.
struct Shared {
    ComPtr<IDataObject> object;
    FileGroupFormats formats;
    std::map<int64_t, ComPtr<IStream>> streams; // owner's thread only
    std::mutex mutex;
    bool cancelled = false;                              // mutex
    std::set<Call *> waiting;                            // mutex
    std::map<int64_t, std::shared_ptr<AgileItem>> agile; // mutex
};

// The threads that run reads of agile streams. A read waits on the peer up to
// the engine's own time-out, longer than a revoked mount lives, so the threads
// are the process's, never joined by a mount.
ReadWorkers &agileReaders() {
    static ReadWorkers *const workers = new ReadWorkers(32);
    return *workers;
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
            std::lock_guard<std::mutex> lock(shared.mutex);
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

    int readRange(int64_t listIndex, uint64_t offset, uint32_t size, std::string &out) override {
        if (auto item = agileItem(listIndex)) {
            return readAgile(std::move(item), listIndex, offset, size, out);
        }
        int rc = -EIO;
        {
            // One read at a time on the owner's thread: it pumps while it
            // waits on the peer, so a second task would run inside the first
            // one's wait, and a stream has one position.
            std::lock_guard<std::mutex> turn(turn_);
            std::shared_ptr<Shared> shared = shared_;
            rc = runAndWait(
                owner_.post,
                [shared, listIndex, offset, size](std::string &bytes) {
                    if (ComPtr<IStream> stream = streamOnOwner(*shared, listIndex)) {
                        return readStream(*stream.get(), listIndex, offset, size, bytes);
                    }
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    return shared->agile.count(listIndex) != 0 ? kReadAsAgile : -EIO;
                },
                listIndex, offset, out);
        }
        if (rc == kReadAsAgile) {
            if (auto item = agileItem(listIndex)) {
                return readAgile(std::move(item), listIndex, offset, size, out);
            }
            rc = -EIO;
        }
        return rc;
    }

    void cancel() override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->cancelled = true;
        for (Call *call : shared_->waiting) {
            call->answered.notify_one();
        }
    }

private:
    std::shared_ptr<AgileItem> agileItem(int64_t listIndex) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        const auto found = shared_->agile.find(listIndex);
        return found == shared_->agile.end() ? nullptr : found->second;
    }

    // The range through a clone of the item's stream, on the process's
    // readers: side by side with every other read.
    int readAgile(std::shared_ptr<AgileItem> item, int64_t listIndex, uint64_t offset, uint32_t size,
                  std::string &out) {
        ComPtr<IStream> clone;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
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
        std::shared_ptr<Shared> shared = shared_;
        const auto post = [](std::function<void()> job) {
            agileReaders().post(std::move(job));
            return true;
        };
        return runAndWait(
            post,
            [shared, item, clone, listIndex, offset, size](std::string &bytes) {
                const int rc = readStream(*clone.get(), listIndex, offset, size, bytes);
                std::lock_guard<std::mutex> lock(shared->mutex);
                item->idle.push_back(clone);
                return rc;
            },
            listIndex, offset, out);
    }

    // Runs the read where post puts it and waits at most the time-out, or
    // until the offer is revoked.
    int runAndWait(const std::function<bool(std::function<void()>)> &post, std::function<int(std::string &)> read,
                   int64_t listIndex, uint64_t offset, std::string &out) {
        auto call = std::make_shared<Call>();
        std::shared_ptr<Shared> shared = shared_;
        const bool posted = post([shared, call, read = std::move(read)] {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->cancelled) {
                    return;
                }
            }
            std::string bytes;
            const int rc = read(bytes);
            std::lock_guard<std::mutex> lock(shared->mutex);
            call->done = true;
            call->rc = rc;
            call->bytes = std::move(bytes);
            call->answered.notify_one();
        });
        if (!posted) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: the data object's thread is gone";
            return -EIO;
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->waiting.insert(call.get());
        call->answered.wait_for(lock, timeout_, [&] { return call->done || shared->cancelled; });
        shared->waiting.erase(call.get());
        if (!call->done) {
            LOG_ERROR(LogModule::Clipboard)
                << "peer files: entry " << listIndex << " at " << offset << ": "
                << (shared->cancelled ? "the offer was revoked" : "no answer within the time-out");
            return -EIO;
        }
        out = std::move(call->bytes);
        return call->rc;
    }

    std::mutex turn_;
    std::shared_ptr<Shared> shared_;
    OwnerThreadPost owner_;
    std::chrono::milliseconds timeout_;
};

// Runs fn on the owner's thread and waits for it at most timeout.
bool runOnOwner(const OwnerThreadPost &owner, std::chrono::milliseconds timeout, std::function<void()> fn) {
    if (owner.isCurrent && owner.isCurrent()) {
        fn();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (!owner.post([done, task] {
            (*task)();
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        })) {
        return false;
    }
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->cv.wait_for(lock, timeout, [&] { return done->done; });
}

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
                                                        std::string *reason) {
    if (auto missing = fuseUnavailableReason()) {
        *reason = "FUSE is not available: " + *missing;
        return nullptr;
    }
    IDataObject *raw = object.get();
    auto fetched = std::make_shared<std::pair<std::optional<std::vector<FILEDESCRIPTORW>>, std::string>>();
    if (!runOnOwner(post, timeout, [raw, formats, fetched, object] {
            std::string why;
            fetched->first = readFileGroup(raw, formats, &why);
            fetched->second = why;
        })) {
        *reason = "the descriptor list: no answer from the data object's thread";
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
    shared->object = object;
    shared->formats = formats;
    auto reader = std::make_shared<ObjectRangeReader>(shared, post, timeout);
    std::unique_ptr<DataObjectFiles> files(new DataObjectFiles);
    files->mount_ = PeerFilesMount::mount(folder, tree, reader, reason);
    if (!files->mount_) {
        std::string ignored;
        removeOfferFolder(folder, &ignored);
        return nullptr;
    }
    files->object_ = std::move(object);
    // The streams and the object are let go on the owner's thread.
    files->release_ = [shared, post] {
        auto release = [shared] {
            shared->streams.clear();
            std::map<int64_t, std::shared_ptr<AgileItem>> agile;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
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
    mount_.reset();
    if (release_) {
        release_();
    }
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

IDataObject *DataObjectFiles::object() const {
    return object_.get();
}

void DataObjectFiles::revoke() {
    if (mount_) {
        mount_->revoke();
    }
}

} // namespace platform
