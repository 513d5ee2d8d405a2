#include "platform/x11_clipboard/x11_clipboard.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "base/log/log.h"
#include "platform/ole.h"
#include "platform/peer_files/file_uri_lists.h"
#include "platform/shell_formats.h"
#include "platform/x11_clipboard/x11_format_map.h"

namespace platform::x11 {

// One thread that runs jobs in order. Detached: at the end of the process a
// job may still wait on a window whose thread is gone, and nothing may wait
// for it then.
class SerialWorker {
public:
    static std::shared_ptr<SerialWorker> start() {
        auto worker = std::make_shared<SerialWorker>();
        std::thread([worker] { worker->run(); }).detach();
        return worker;
    }
    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
        }
    }
    // Jobs wait until their owner is complete: the selection may report before
    // its owner has stored it.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        wake_.notify_one();
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        jobs_.clear();
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopped_ || (released_ && !jobs_.empty()); });
                if (stopped_) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (const std::exception &e) {
                LOG_ERROR(LogModule::Clipboard) << "desktop clipboard worker: " << e.what();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
    bool released_ = false;
};

X11Clipboard::X11Clipboard(X11Selection::Timing timing) : timing_(timing), worker_(SerialWorker::start()) {}

X11Clipboard::~X11Clipboard() {
    shutdown();
}

std::unique_ptr<X11Clipboard> X11Clipboard::open(const char *display, X11Selection::Timing timing) {
    std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard(timing));
    X11Clipboard *self = clipboard.get();
    X11Selection::Handlers handlers;
    handlers.serve = [self](const std::string &target, X11Selection::Answer answer) {
        self->serve(target, std::move(answer));
    };
    handlers.foreignOwner = [self](uint64_t generation, std::vector<std::string> targets) {
        self->worker_->post(
            [self, generation, targets = std::move(targets)] { self->publishForeign(generation, targets); });
    };
    clipboard->selection_ = X11Selection::open(display, std::move(handlers), timing);
    if (!clipboard->selection_) {
        return nullptr;
    }
    clipboard->worker_->release();
    return clipboard;
}

void X11Clipboard::shutdown() {
    if (selection_) {
        selection_->shutdown();
    }
    worker_->stop();
    std::shared_ptr<PeerFileOffer> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files = std::move(peerFiles_);
        peerFilesObject_ = nullptr;
    }
}

std::shared_ptr<PeerFileOffer> X11Clipboard::peerFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerFiles_;
}

void X11Clipboard::updatePeerFiles(IDataObject *object) {
    const FileGroupFormats files{local_.registerFormat(kFileGroupDescriptorW), local_.registerFormat(kFileContents)};
    // Asked of the object itself: the clipboard lists only the formats plain
    // readers can take as a block, never the contents, which come as streams.
    const auto offers = [object](uint32_t format, uint32_t tymed) {
        FORMATETC asked{format, std::nullopt, DVASPECT_CONTENT, -1, tymed};
        return object->QueryGetData(&asked) == S_OK;
    };
    std::shared_ptr<PeerFileOffer> next;
    if (object && offers(files.descriptors, TYMED_HGLOBAL) && offers(files.contents, TYMED_ISTREAM)) {
        // Called on the object's owner thread (the engine's), where its reads
        // go; a stalled peer fails a read before the requester gives up.
        const uint32_t timeoutMs =
            timing_.serveTimeoutMs > 5000 ? timing_.serveTimeoutMs - 5000 : timing_.serveTimeoutMs;
        next = std::make_shared<PeerFileOffer>(ComPtr<IDataObject>(object), files, postToCurrentThread(),
                                               std::chrono::milliseconds(timeoutMs));
    }
    std::shared_ptr<PeerFileOffer> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(peerFiles_);
        peerFiles_ = std::move(next);
        peerFilesObject_ = peerFiles_ ? object : nullptr;
    }
    // The previous offer's open files answer EIO from here on; its mount goes.
}

void X11Clipboard::dropStalePeerFiles() {
    ComPtr<IDataObject> current = ComPtr<IDataObject>::adopt(local_.oleObject());
    std::shared_ptr<PeerFileOffer> stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!peerFiles_ || current.get() == peerFilesObject_) {
            return;
        }
        stale = std::move(peerFiles_);
        peerFilesObject_ = nullptr;
    }
}

bool X11Clipboard::openAs(Hwnd hwnd) {
    // As a program that finds the clipboard busy: a few tries, then give up.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (local_.open(hwnd)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool X11Clipboard::close() {
    if (!local_.close()) {
        return false;
    }
    dropStalePeerFiles();
    announceIfOurs();
    return true;
}

bool X11Clipboard::setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) {
    if (!local_.setOleObject(object, formats)) {
        return false;
    }
    updatePeerFiles(object);
    announceIfOurs();
    return true;
}

void X11Clipboard::announceIfOurs() {
    const Hwnd owner = local_.getOwner();
    ComPtr<IDataObject> object = ComPtr<IDataObject>::adopt(local_.oleObject());
    if (owner == kForeignOwner) {
        return;
    }
    const uint32_t sequence = local_.sequenceNumber();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sequence == announced_) {
            return;
        }
        announced_ = sequence;
    }
    if (owner == 0 && !object) {
        // Emptied with no new owner (the peer's files withdrawn at the
        // session's end): what is gone is no longer offered, but the
        // selection is not taken from whoever may have it by now.
        selection_->updateTargets(offeredTargets(local_.enumFormats(), nullptr));
        return;
    }
    selection_->own(offeredTargets(local_.enumFormats(), object.get()));
}

std::vector<std::string> X11Clipboard::offeredTargets(const std::vector<uint32_t> &formats, IDataObject *oleObject) {
    std::vector<std::string> targets;
    // The peer's files (the OLE object's descriptor list and contents) as the
    // desktop's file lists of their mount; their own formats are offered as
    // nothing else.
    if (oleObject) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peerFiles_ && peerFilesObject_ == oleObject) {
            targets = peerFiles_->targets();
        }
    }
    for (const FormatMapping &row : formatMappings()) {
        if (std::find(formats.begin(), formats.end(), formatIdOf(row, local_)) == formats.end()) {
            continue;
        }
        for (const std::string &target : row.offered) {
            if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
                targets.push_back(target);
            }
        }
    }
    return targets;
}

void X11Clipboard::serve(const std::string &target, X11Selection::Answer answer) {
    if (target == kUriListTarget || target == kGnomeCopiedFilesTarget) {
        if (std::shared_ptr<PeerFileOffer> files = peerFiles()) {
            // Mounting waits on the engine's thread for the descriptor list.
            worker_->post([files, target, answer = std::move(answer)] { answer(files->render(target)); });
            return;
        }
    }
    worker_->post([this, target, answer = std::move(answer)] {
        std::optional<std::string> converted;
        if (openAs(kSelectionReader)) {
            // The first row, in table order, whose format the clipboard holds.
            for (const FormatMapping &row : formatMappings()) {
                const uint32_t format = formatIdOf(row, local_);
                if (std::find(row.offered.begin(), row.offered.end(), target) == row.offered.end() ||
                    !local_.isFormatAvailable(format)) {
                    continue;
                }
                // A delayed format is rendered by its owner, within the owner's time-out.
                if (std::optional<std::string> bytes = local_.getData(format)) {
                    converted = row.toTarget(*bytes, target);
                }
                break;
            }
            local_.close();
        }
        if (!converted) {
            LOG_INFO(LogModule::Clipboard) << "desktop clipboard: no data for the target " << target;
        }
        answer(std::move(converted));
    });
}

const FormatMapping *X11Clipboard::rowOf(uint32_t format) {
    for (const FormatMapping &row : formatMappings()) {
        if (formatIdOf(row, local_) == format) {
            return &row;
        }
    }
    return nullptr;
}

void X11Clipboard::publishForeign(uint64_t generation, const std::vector<std::string> &targets) {
    if (generation != selection_->generation()) {
        return; // a newer owner is on its way
    }
    std::vector<std::pair<uint32_t, std::string>> sources;
    for (const FormatMapping &row : formatMappings()) {
        auto found = std::find_first_of(row.read.begin(), row.read.end(), targets.begin(), targets.end());
        if (found != row.read.end()) {
            sources.emplace_back(formatIdOf(row, local_), *found);
        }
    }
    // Text and file lists are read now: the listeners read text at once, on
    // threads that must not wait on the server, and a list that names no local
    // file is no offer of files (the peer is never offered what it cannot have).
    std::map<uint32_t, std::string> readNow;
    for (auto source = sources.begin(); source != sources.end();) {
        const FormatMapping *row = rowOf(source->first);
        if (source->first != formatMappings().front().format && source->first != kCfHdrop) {
            ++source;
            continue;
        }
        std::optional<std::string> bytes;
        if (std::optional<std::string> read = selection_->read(source->second, timing_.readTimeoutMs)) {
            bytes = row->fromTarget(*read, source->second);
        }
        if (!bytes) {
            LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the " << source->second
                                           << " of the new owner could not be read or holds nothing to offer";
            source = sources.erase(source);
            continue;
        }
        readNow[source->first] = std::move(*bytes);
        ++source;
    }
    if (generation != selection_->generation() || !openAs(kForeignOwner)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        foreignGeneration_ = generation;
        foreignSources_ = sources;
    }
    local_.empty();
    dropStalePeerFiles();
    for (const auto &source : sources) {
        auto now = readNow.find(source.first);
        local_.setData(source.first, now != readNow.end() ? std::optional<std::string>(now->second) : std::nullopt);
    }
    LOG_INFO(LogModule::Clipboard) << "desktop clipboard: another program's offer, " << targets.size() << " targets, "
                                   << sources.size() << " formats";
    local_.close();
}

std::optional<std::string> X11Clipboard::getData(uint32_t format) {
    std::optional<std::string> bytes = local_.getData(format);
    if (bytes || local_.getOwner() != kForeignOwner) {
        return bytes;
    }
    std::string target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto source = std::find_if(foreignSources_.begin(), foreignSources_.end(),
                                   [format](const auto &entry) { return entry.first == format; });
        if (source == foreignSources_.end() || foreignGeneration_ != selection_->generation()) {
            return std::nullopt;
        }
        target = source->second;
    }
    const FormatMapping *row = rowOf(format);
    std::optional<std::string> read = selection_->read(target, timing_.readTimeoutMs);
    if (read && row) {
        bytes = row->fromTarget(*read, target);
    }
    if (!bytes) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: " << target << " of another program could not be read";
        return std::nullopt;
    }
    // Not kept: storing it would read as a change of the clipboard to its
    // listeners, who would offer it again.
    return bytes;
}

} // namespace platform::x11
