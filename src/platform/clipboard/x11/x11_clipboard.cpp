#include "platform/clipboard/x11/x11_clipboard.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/log/log.h"
#include "platform/clipboard/x11/render_fetches.h"
#include "platform/clipboard/x11/serial_worker.h"
#include "platform/clipboard/x11/x11_format_map.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"

namespace platform::x11 {

X11Clipboard::X11Clipboard(X11Selection::Timing timing, std::shared_ptr<PeerFileOffers> peerFiles)
    : store_(std::make_shared<ClipboardStore>()), fetches_(std::make_shared<RenderFetches>(store_)), timing_(timing),
      worker_(std::make_unique<SerialWorker>()), peerFiles_(std::move(peerFiles)) {}

X11Clipboard::~X11Clipboard() {
    shutdown();
}

std::unique_ptr<X11Clipboard> X11Clipboard::open(const char *display, X11Selection::Timing timing,
                                                 std::shared_ptr<PeerFileOffers> peerFiles) {
    std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard(timing, std::move(peerFiles)));
    X11Clipboard *self = clipboard.get();
    X11Selection::Handlers handlers;
    handlers.serve = [self](const std::string &target, X11Selection::Answer answer) {
        self->serve(target, std::move(answer));
    };
    handlers.foreignOwner = [self](uint64_t generation, std::vector<std::string> targets) {
        self->worker_->post(
            [self, generation, targets = std::move(targets)] { self->publishForeign(generation, targets); });
    };
    handlers.lost = [self](const std::string &) {
        // Nothing of another program can be pasted any more; this process's
        // own copies and pastes go on within it.
        self->fetches_->offerChanged(0);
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
    fetches_->stop();
    if (peerFiles_) {
        peerFiles_->clear();
    }
}

void X11Clipboard::updatePeerFiles(IDataObject *object) {
    if (!peerFiles_) {
        return;
    }
    // Called on the object's owner thread (the engine's), where its reads go;
    // a stalled peer fails a read before the requester gives up.
    const uint32_t timeoutMs = timing_.serveTimeoutMs > 5000 ? timing_.serveTimeoutMs - 5000 : timing_.serveTimeoutMs;
    peerFiles_->objectSet(object,
                          {store_->registerFormat(kFileGroupDescriptorW), store_->registerFormat(kFileContents)},
                          std::chrono::milliseconds(timeoutMs));
}

void X11Clipboard::dropStalePeerFiles() {
    if (peerFiles_) {
        peerFiles_->clipboardHolds(ComPtr<IDataObject>::adopt(store_->oleObject()).get());
    }
}

bool X11Clipboard::close() {
    std::lock_guard<std::mutex> change(changeMutex_);
    if (!store_->close()) {
        return false;
    }
    dropStalePeerFiles();
    announceIfOurs();
    return true;
}

bool X11Clipboard::setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) {
    std::lock_guard<std::mutex> change(changeMutex_);
    if (!store_->setOleObject(object, formats)) {
        return false;
    }
    updatePeerFiles(object);
    announceIfOurs();
    return true;
}

void X11Clipboard::announceIfOurs() {
    const Hwnd owner = store_->getOwner();
    ComPtr<IDataObject> object = ComPtr<IDataObject>::adopt(store_->oleObject());
    const uint32_t sequence = store_->sequenceNumber();
    // Whatever other programs still wait for of an earlier offer is gone.
    fetches_->offerChanged(sequence);
    if (owner == kForeignOwner) {
        return;
    }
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
        selection_->updateTargets(offeredTargets(store_->enumFormats(), nullptr));
        return;
    }
    selection_->own(offeredTargets(store_->enumFormats(), object.get()));
}

std::vector<std::string> X11Clipboard::offeredTargets(const std::vector<uint32_t> &formats, IDataObject *oleObject) {
    std::vector<std::string> targets;
    // The peer's files (the OLE object's descriptor list and contents) as the
    // desktop's file lists of their mount; their own formats are offered as
    // nothing else.
    if (oleObject && peerFiles_) {
        targets = peerFiles_->targetsOf(oleObject);
    }
    for (const FormatMapping &row : formatMappings()) {
        if (std::find(formats.begin(), formats.end(), formatIdOf(row, *store_)) == formats.end()) {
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
    if (peerFiles_ && peerFiles_->serve(target, answer)) {
        return;
    }
    const uint32_t sequence = store_->sequenceNumber();
    // The first row, in table order, whose format the clipboard holds.
    for (const FormatMapping &row : formatMappings()) {
        const uint32_t format = formatIdOf(row, *store_);
        if (std::find(row.offered.begin(), row.offered.end(), target) == row.offered.end() ||
            !store_->isFormatAvailable(format)) {
            continue;
        }
        const FormatMapping *converter = &row;
        fetches_->fetch(sequence, format,
                        [converter, target, answer = std::move(answer)](std::shared_ptr<const std::string> bytes) {
                            answer(bytes ? converter->toTarget(*bytes, target) : std::nullopt);
                        });
        return;
    }
    LOG_INFO(LogModule::Clipboard) << "desktop clipboard: no data for the target " << target;
    answer(std::nullopt);
}

const FormatMapping *X11Clipboard::rowOf(uint32_t format) {
    for (const FormatMapping &row : formatMappings()) {
        if (formatIdOf(row, *store_) == format) {
            return &row;
        }
    }
    return nullptr;
}

void X11Clipboard::publishForeign(uint64_t generation, const std::vector<std::string> &targets) {
    if (generation != selection_->generation()) {
        return; // a newer owner, or this process's own offer, is on its way
    }
    if (targets.empty()) {
        // The owner went away (or named nothing): nobody changed what was
        // copied, so the peer keeps its copy and nothing is announced.
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the owner left, or named no targets; nothing announced";
        return;
    }
    std::vector<std::pair<uint32_t, std::string>> sources;
    for (const FormatMapping &row : formatMappings()) {
        auto found = std::find_first_of(row.read.begin(), row.read.end(), targets.begin(), targets.end());
        if (found != row.read.end()) {
            sources.emplace_back(formatIdOf(row, *store_), *found);
        }
    }
    // Only the file list is read now: a list that names no local file is no
    // offer of files (the peer is never offered what it cannot have). Every
    // other format is read when someone asks for it.
    std::optional<std::string> fileList;
    for (auto source = sources.begin(); source != sources.end(); ++source) {
        if (source->first != kCfHdrop) {
            continue;
        }
        if (std::optional<std::string> read = selection_->read(source->second, timing_.readTimeoutMs, 1 << 20)) {
            fileList = rowOf(kCfHdrop)->fromTarget(*read, source->second);
        }
        if (!fileList) {
            LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the " << source->second
                                           << " of the new owner could not be read or names no local file";
            sources.erase(source);
        }
        break;
    }
    // Published only while no change of this process came after the owner
    // change: one that did took the selection back and supersedes it.
    for (int attempt = 0; attempt < 200; ++attempt) {
        {
            std::lock_guard<std::mutex> change(changeMutex_);
            if (generation != selection_->generation()) {
                return;
            }
            if (store_->open(kForeignOwner)) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    foreignGeneration_ = generation;
                    foreignSources_ = sources;
                    foreignRead_.clear();
                    noticeTextTried_ = false;
                }
                store_->empty();
                dropStalePeerFiles();
                for (const auto &source : sources) {
                    store_->setData(source.first, source.first == kCfHdrop ? fileList : std::nullopt);
                }
                LOG_INFO(LogModule::Clipboard) << "desktop clipboard: another program's offer, " << targets.size()
                                               << " targets, " << sources.size() << " formats";
                store_->close();
                fetches_->offerChanged(store_->sequenceNumber());
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LOG_ERROR(LogModule::Clipboard) << "desktop clipboard: another program's offer not published, the clipboard "
                                       "stayed open";
}

std::shared_ptr<const std::string> X11Clipboard::readForeign(const std::string &target, size_t maxBytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto known = foreignRead_.find(target);
        if (known != foreignRead_.end()) {
            return known->second;
        }
    }
    const uint64_t generation = selection_->generation();
    std::optional<std::string> read = selection_->read(target, timing_.readTimeoutMs, maxBytes);
    if (!read) {
        return nullptr;
    }
    auto shared = std::make_shared<const std::string>(std::move(*read));
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation == foreignGeneration_) {
        foreignRead_[target] = shared;
    }
    return shared;
}

std::optional<std::string> X11Clipboard::getData(uint32_t format) {
    std::optional<std::string> bytes = store_->getData(format);
    if (bytes || store_->getOwner() != kForeignOwner) {
        return bytes;
    }
    std::string target;
    size_t maxBytes = kMaxSelectionBytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Plain text is read from the target of the Unicode text.
        const uint32_t source = format == kCfText ? kCfUnicodeText : format;
        auto found = std::find_if(foreignSources_.begin(), foreignSources_.end(),
                                  [source](const auto &entry) { return entry.first == source; });
        if (found == foreignSources_.end() || foreignGeneration_ != selection_->generation()) {
            return std::nullopt;
        }
        target = found->second;
        if (format == kCfText && !noticeTextTried_) {
            noticeTextTried_ = true;
            maxBytes = kNoticeTextBytes;
        }
    }
    const FormatMapping *row = rowOf(format);
    std::shared_ptr<const std::string> read = readForeign(target, maxBytes);
    if (read && row) {
        bytes = row->fromTarget(*read, target);
    }
    if (!bytes) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: " << target << " of another program could not be read"
                                       << (maxBytes < kMaxSelectionBytes ? " within the notice's size" : "");
        return std::nullopt;
    }
    // Not kept in the clipboard: storing it would read as a change to its
    // listeners, who would offer it again.
    return bytes;
}

} // namespace platform::x11
