#include "platform/clipboard/x11/x11_clipboard.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "base/log/log.h"
#include "platform/clipboard/x11/render_fetches.h"
#include "platform/clipboard/x11/x11_format_map.h"
#include "platform/local_names.h"
#include "platform/message_window.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"

namespace platform::x11 {

namespace {

// Renders of the live offer and of a few replaced ones still under way, an
// owner change, and room to spare: the jobs wait on others, never compute.
constexpr size_t kPoolThreads = 6;

// How often a publish that waits for the clipboard looks again when no close
// told it (the session's window went away with the clipboard open).
constexpr auto kPublishRecheck = std::chrono::milliseconds(250);

// The X server makes a taking within a round trip or two; one that stalls
// longer (another client holds the server grabbed) is not waited for beyond
// this, and the change still follows.
constexpr uint32_t kChangeWaitMs = 5000;

} // namespace

X11Clipboard::X11Clipboard(X11Selection::Timing timing, std::shared_ptr<PeerFileOffers> peerFiles)
    : pool_(std::make_unique<MultiTask::JobPool>("x11 clipboard", kPoolThreads)), formats_(formatMappings()),
      store_(std::make_shared<ClipboardStore>()), fetches_(std::make_unique<RenderFetches>(store_, *pool_)),
      timing_(timing), ownerChanges_(std::make_unique<MultiTask::JobGroup>(*pool_, MultiTask::JobGroup::Order::Serial)),
      peerFiles_(std::move(peerFiles)) {}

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
        self->onForeignOwner(generation, std::move(targets));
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
    std::vector<std::pair<uint64_t, std::vector<std::string>>> early;
    {
        base::MutexLock lock(clipboard->mutex_);
        clipboard->started_ = true;
        early.swap(clipboard->early_);
    }
    for (auto &change : early) {
        clipboard->onForeignOwner(change.first, std::move(change.second));
    }
    // Registered after the clipboard's own observer, which runs first.
    clipboard->destroyObserver_ = addWindowDestroyObserver([self](Hwnd) { self->onWindowDestroyed(); });
    return clipboard;
}

void X11Clipboard::onForeignOwner(uint64_t generation, std::vector<std::string> targets) {
    {
        base::MutexLock lock(mutex_);
        if (stopped_) {
            return;
        }
        if (!started_) {
            early_.emplace_back(generation, std::move(targets));
            return;
        }
    }
    // Posted without the lock, which the group's cancel wake-up takes. A
    // post that comes after the stop is refused by the cancelled group.
    ownerChanges_->post([this, generation, targets = std::move(targets)](const MultiTask::CancelToken &cancel) {
        publishForeign(generation, targets, cancel);
    });
    // A publish still waiting for the clipboard is superseded by this one.
    wakePublisher();
}

void X11Clipboard::wakePublisher() {
    {
        base::MutexLock lock(mutex_);
        ++publishWakes_;
    }
    publishWake_.notify_all();
}

void X11Clipboard::shutdown() {
    {
        base::MutexLock lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    if (destroyObserver_ != 0) {
        removeWindowDestroyObserver(std::exchange(destroyObserver_, 0));
    }
    // No request, owner change or read comes from the selection after this.
    if (selection_) {
        selection_->shutdown();
    }
    ownerChanges_->cancelAndWait();
    fetches_->stop();
    if (peerFiles_) {
        // Its mounts' threads and its pool's go too: the offers' owner lives
        // as long as the process.
        peerFiles_->shutdown();
    }
    // Nothing posts any more: the pool's threads end here, not at exit.
    ownerChanges_.reset();
    pool_.reset();
}

size_t X11Clipboard::offersRendering() const {
    return fetches_->offersRendering();
}

PeerFileOffers::Ending X11Clipboard::updatePeerFiles(IDataObject *object) {
    if (!peerFiles_) {
        return {};
    }
    // Called on the object's owner thread (the engine's), where its reads go;
    // a stalled peer fails a read before the requester gives up.
    const uint32_t timeoutMs = timing_.serveTimeoutMs > 5000 ? timing_.serveTimeoutMs - 5000 : timing_.serveTimeoutMs;
    return peerFiles_->objectSet(object,
                                 {store_->registerFormat(kFileGroupDescriptorW), store_->registerFormat(kFileContents)},
                                 std::chrono::milliseconds(timeoutMs));
}

PeerFileOffers::Ending X11Clipboard::dropStalePeerFiles(const std::vector<std::filesystem::path> &listed) {
    if (!peerFiles_) {
        return {};
    }
    return peerFiles_->clipboardHolds(ComPtr<IDataObject>::adopt(store_->oleObject()).get(), listed);
}

std::vector<std::filesystem::path> X11Clipboard::listedNow() const {
    std::vector<std::filesystem::path> listed;
    ClipboardStore::OfferId offer = 0;
    const auto held = store_->heldFormats(&offer);
    auto list = held.find(kCfHdrop);
    if (list == held.end() || !list->second) {
        return listed;
    }
    if (const auto paths = decodeDropFiles(*list->second)) {
        for (const std::u16string &path : *paths) {
            listed.push_back(localPath(path));
        }
    }
    return listed;
}

bool X11Clipboard::close() {
    bool changed = false;
    PeerFileOffers::Ending ended;
    {
        base::MutexLock change(changeMutex_);
        if (!store_->close()) {
            return false;
        }
        // A session that only read (the engine's look at another program's
        // list of the peer's files beside local ones) leaves that list on
        // the clipboard: its paths into the mount stay readable.
        ended = dropStalePeerFiles(listedNow());
        changed = announceIfOurs();
    }
    // Another program's offer may wait for the clipboard to be free.
    wakePublisher();
    if (changed) {
        waitApplied();
    }
    // Only once other programs are no longer offered paths into it.
    ended.end();
    return true;
}

bool X11Clipboard::setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) {
    bool changed = false;
    PeerFileOffers::Ending ended;
    {
        base::MutexLock change(changeMutex_);
        if (!store_->setOleObject(object, formats)) {
            return false;
        }
        ended = updatePeerFiles(object);
        changed = announceIfOurs();
    }
    if (changed) {
        waitApplied();
    }
    // Only once other programs are no longer offered paths into it.
    ended.end();
    return true;
}

void X11Clipboard::waitApplied() {
    // As the host's clipboard: once the change is closed, every program
    // pastes the new offer (the peer is told so right after its offer is set),
    // and no program is offered the peer's files after their mount is gone.
    if (!selection_->waitApplied(kChangeWaitMs)) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the selection did not take the change within "
                                       << kChangeWaitMs << " ms; it follows";
    }
}

bool X11Clipboard::announceIfOurs() {
    const Hwnd owner = store_->getOwner();
    ComPtr<IDataObject> object = ComPtr<IDataObject>::adopt(store_->oleObject());
    const uint32_t sequence = store_->sequenceNumber();
    // Whatever other programs still wait for of an earlier offer is gone.
    fetches_->offerChanged(sequence);
    if (owner == kForeignOwner) {
        return false;
    }
    {
        base::MutexLock lock(mutex_);
        if (sequence == announced_) {
            return false;
        }
        announced_ = sequence;
        // A copy of this process's own now: the next owner is compared with it.
        foreignRepeatsOwn_ = false;
        ownCopy_.clear();
    }
    std::vector<std::string> targets = offeredTargets(store_->enumFormats(), object.get());
    {
        base::MutexLock lock(mutex_);
        announcedTargets_ = targets;
    }
    if (owner == 0 && !object) {
        // Emptied with no new owner (the peer's files withdrawn at the
        // session's end): what is gone is no longer offered, but the
        // selection is not taken from whoever may have it by now.
        selection_->updateTargets(std::move(targets));
        return true;
    }
    selection_->own(std::move(targets));
    return true;
}

void X11Clipboard::onWindowDestroyed() {
    {
        base::MutexLock change(changeMutex_);
        // Only an owner window that left promises unrendered (its render-all
        // did not empty the clipboard): the clipboard has no owner now, and
        // holds less than the selection offers.
        if (store_->getOwner() != 0) {
            return;
        }
        ComPtr<IDataObject> object = ComPtr<IDataObject>::adopt(store_->oleObject());
        std::vector<std::string> targets = offeredTargets(store_->enumFormats(), object.get());
        {
            base::MutexLock lock(mutex_);
            if (stopped_ || targets == announcedTargets_) {
                return;
            }
            announcedTargets_ = targets;
        }
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the owner window went with formats it never rendered; "
                                       << targets.size() << " targets are left on offer";
        selection_->updateTargets(std::move(targets));
    }
    waitApplied();
}

std::vector<std::string> X11Clipboard::offeredTargets(const std::vector<uint32_t> &formats, IDataObject *oleObject) {
    std::vector<std::string> targets;
    // The peer's files (the OLE object's descriptor list and contents) as the
    // desktop's file lists of their mount; their own formats are offered as
    // nothing else.
    if (oleObject && peerFiles_) {
        targets = peerFiles_->targetsOf(oleObject);
    }
    for (const FormatMapping &row : formats_) {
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
    for (const FormatMapping &row : formats_) {
        const uint32_t format = formatIdOf(row, *store_);
        if (std::find(row.offered.begin(), row.offered.end(), target) == row.offered.end() ||
            !store_->isFormatAvailable(format)) {
            continue;
        }
        const FormatMapping *converter = &row;
        // The fetches end before this clipboard goes (shutdown).
        fetches_->fetch(
            sequence, format,
            [this, converter, target, answer = std::move(answer)](std::shared_ptr<const std::string> bytes) {
                std::optional<std::string> given = bytes ? converter->toTarget(*bytes, target) : std::nullopt;
                if (given) {
                    noteServed(target, *given);
                }
                answer(std::move(given));
            });
        return;
    }
    LOG_INFO(LogModule::Clipboard) << "desktop clipboard: no data for the target " << target;
    answer(std::nullopt);
}

void X11Clipboard::noteServed(const std::string &target, const std::string &bytes) {
    base::MutexLock lock(mutex_);
    served_[target] = Served{bytes.size(), std::hash<std::string>()(bytes)};
}

bool X11Clipboard::repeatsServed(const std::vector<std::pair<uint32_t, std::string>> &sources,
                                 const std::map<std::string, Served> &served,
                                 std::map<std::string, std::shared_ptr<const std::string>> &reads) {
    if (sources.empty()) {
        return false;
    }
    for (const auto &source : sources) {
        auto given = served.find(source.second);
        if (given == served.end() || given->second.size == 0) {
            return false; // a target this program never gave out
        }
        std::optional<std::string> read = selection_->read(source.second, timing_.readTimeoutMs, given->second.size);
        if (!read || read->size() != given->second.size || std::hash<std::string>()(*read) != given->second.hash) {
            return false;
        }
        reads[source.second] = std::make_shared<const std::string>(std::move(*read));
    }
    return true;
}

const FormatMapping *X11Clipboard::rowOf(uint32_t format) {
    for (const FormatMapping &row : formats_) {
        if (formatIdOf(row, *store_) == format) {
            return &row;
        }
    }
    return nullptr;
}

bool X11Clipboard::repeatsCopy(const std::vector<std::pair<uint32_t, std::string>> &sources,
                               const std::map<uint32_t, std::shared_ptr<const std::string>> &copy,
                               std::map<std::string, std::shared_ptr<const std::string>> &reads) {
    if (sources.empty()) {
        return false;
    }
    for (const auto &source : sources) {
        auto held = copy.find(source.first);
        const FormatMapping *row = rowOf(source.first);
        if (held == copy.end() || !row) {
            return false; // a format the copy never gave out
        }
        const std::optional<std::string> given = row->toTarget(*held->second, source.second);
        if (!given || given->empty()) {
            return false;
        }
        // No more than this process gave: a longer answer is another copy,
        // and is not read whole to find it out.
        std::optional<std::string> read = selection_->read(source.second, timing_.readTimeoutMs, given->size());
        if (!read || *read != *given) {
            return false;
        }
        reads[source.second] = std::make_shared<const std::string>(std::move(*read));
    }
    return true;
}

void X11Clipboard::publishForeign(uint64_t generation, const std::vector<std::string> &targets,
                                  const MultiTask::CancelToken &cancel) {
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
    for (const FormatMapping &row : formats_) {
        auto found = std::find_first_of(row.read.begin(), row.read.end(), targets.begin(), targets.end());
        if (found != row.read.end()) {
            sources.emplace_back(formatIdOf(row, *store_), *found);
        }
    }
    // Only the file list is read now: a list that names no local file is no
    // offer of files (the peer is never offered what it cannot have). Every
    // other format is read when someone asks for it.
    std::optional<std::string> fileList;
    std::vector<std::filesystem::path> listed;
    for (auto source = sources.begin(); source != sources.end(); ++source) {
        if (source->first != kCfHdrop) {
            continue;
        }
        if (std::optional<std::string> read = selection_->read(source->second, timing_.readTimeoutMs, 1 << 20)) {
            fileList = rowOf(kCfHdrop)->fromTarget(*read, source->second);
        }
        if (fileList) {
            if (const auto paths = decodeDropFiles(*fileList)) {
                for (const std::u16string &path : *paths) {
                    listed.push_back(localPath(path));
                }
            }
            fileList = withoutEndedPeerFiles(listed, *fileList);
        }
        if (!fileList) {
            LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the " << source->second
                                           << " of the new owner could not be read or names no local file";
            sources.erase(source);
        }
        break;
    }
    // Whether the new owner offers nothing but this process's last copy: a
    // clipboard manager that read it and took the clipboard with it. Its
    // formats are read back now only then, and no more of each than this
    // process gave: every other owner is read on demand, as before.
    // The copy is the clipboard's when this process made it, or the one the
    // owner before repeated.
    // Only a copy of the session that runs counts: once the peer it came
    // from is gone, the same bytes copied again are the user's new copy.
    // A client that read this program's offer and took the clipboard right
    // after (a manager may take it a second or two late, after the session
    // ended too) is a clipboard manager keeping it: the copy stays this
    // program's, the ended session's too, which is never offered to the next
    // session's peer. A reader that takes it long after its read copied it
    // itself.
    const bool takenByReader = selection_->ownerReadOurOffer(generation);
    bool copyKnown = false;
    bool copyLive = true;
    std::map<uint32_t, std::shared_ptr<const std::string>> copy;
    std::map<std::string, std::shared_ptr<const std::string>> reads;
    ClipboardStore::OfferId copyOffer = 0;
    uint64_t copySession = 0;
    if (store_->getOwner() != kForeignOwner) {
        copy = store_->heldFormats(&copyOffer);
        base::MutexLock lock(mutex_);
        copyLive = copyOffer > forgottenOffer_;
        copyKnown = copyLive || takenByReader;
        copySession = copySession_;
    } else {
        copyOffer = store_->offerId();
        base::MutexLock lock(mutex_);
        // An ended session's copy is followed only as far as the reader
        // that took it: the same bytes copied again are the user's.
        copyKnown = foreignRepeatsOwn_ && !ownCopyEnded_;
        copy = ownCopy_;
        copySession = copySession_;
    }
    // A file list goes to the peer alone: one that names exactly the peer's
    // files this process's lists name is the peer's copy; any other choice
    // (one file of the peer's folder, its file beside a local one) is the
    // user's.
    bool repeats =
        copyKnown && (fileList ? peerFiles_ && peerFiles_->listsOwnCopy(listed) : repeatsCopy(sources, copy, reads));
    if (!repeats && takenByReader && !fileList) {
        // What the reader took may be gone from this clipboard since (its
        // session ended): compared with what this program gave it.
        std::map<std::string, Served> served;
        {
            base::MutexLock lock(mutex_);
            served = served_;
        }
        reads.clear();
        repeats = repeatsServed(sources, served, reads);
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the new owner read this program's offer; "
                                       << (repeats ? "it repeats" : "it does not repeat") << " what it was given ("
                                       << served.size() << " targets)";
    }
    // Published once the clipboard is free, however long a session of this
    // process holds it open (a read of another program's format holds it for
    // as long as that program takes to answer); dropped only when a newer
    // owner change, or a change of this process, superseded it.
    // The token is asked with no lock of this clipboard held: its wake-up
    // runs under the token's lock and takes mutex_.
    const MultiTask::CancelToken::Subscription wake = cancel.onCancel([this] { wakePublisher(); });
    bool told = false;
    for (;;) {
        // Read before the token and the clipboard are asked: a cancel, close
        // or newer owner after this moves it on, and the wait below sees it.
        uint64_t wakes = 0;
        {
            base::MutexLock lock(mutex_);
            wakes = publishWakes_;
        }
        const bool cancelled = cancel.cancelled();
        {
            base::MutexLock change(changeMutex_);
            if (generation != selection_->generation() || cancelled) {
                if (told) {
                    LOG_INFO(LogModule::Clipboard) << "desktop clipboard: another program's offer, superseded while "
                                                      "the clipboard was open, is not published";
                }
                return;
            }
            if (store_->open(kForeignOwner)) {
                // Compared with the copy the clipboard still holds: nothing
                // of this process replaced it meanwhile.
                const bool current = store_->offerId() == copyOffer;
                bool repeatsOwn = false;
                {
                    base::MutexLock lock(mutex_);
                    // ... and whose session has not ended meanwhile, unless
                    // the reader of it took it.
                    const bool sameSession = copySession == copySession_;
                    repeatsOwn = repeats && current && (sameSession || takenByReader);
                    foreignGeneration_ = generation;
                    foreignSources_ = sources;
                    foreignRead_ = reads;
                    noticeTextTried_ = false;
                    foreignRepeatsOwn_ = repeatsOwn;
                    ownCopyEnded_ = repeatsOwn && !(copyLive && sameSession);
                    // Given out before another program took the clipboard.
                    served_.clear();
                    if (repeatsOwn) {
                        ownCopy_ = copy;
                    } else {
                        ownCopy_.clear();
                    }
                }
                store_->empty();
                // The peer's files stay while this offer lists them. One
                // that ends, ends now: the selection is another program's,
                // no request for it comes here any more.
                dropStalePeerFiles(listed);
                for (const auto &source : sources) {
                    store_->setData(source.first, source.first == kCfHdrop ? fileList : std::nullopt);
                }
                LOG_INFO(LogModule::Clipboard)
                    << "desktop clipboard: another program's offer, " << targets.size() << " targets, "
                    << sources.size() << " formats" << (repeatsOwn ? ", this program's own copy" : "");
                store_->close();
                fetches_->offerChanged(store_->sequenceNumber());
                return;
            }
        }
        if (!told) {
            told = true;
            LOG_INFO(LogModule::Clipboard)
                << "desktop clipboard: another program's offer waits until the clipboard is closed";
        }
        base::MutexLock lock(mutex_);
        lock.waitFor(publishWake_, kPublishRecheck, [this, wakes] {
            mutex_.assertHeld();
            return publishWakes_ != wakes;
        });
    }
}

std::shared_ptr<const std::string> X11Clipboard::readForeign(const std::string &target, size_t maxBytes) {
    {
        base::MutexLock lock(mutex_);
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
    base::MutexLock lock(mutex_);
    if (generation == foreignGeneration_) {
        foreignRead_[target] = shared;
    }
    return shared;
}

bool X11Clipboard::foreignOfferRepeatsOwn() const {
    if (store_->getOwner() != kForeignOwner) {
        return false;
    }
    base::MutexLock lock(mutex_);
    return foreignRepeatsOwn_;
}

void X11Clipboard::forgetOwnCopy() {
    const ClipboardStore::OfferId offer = store_->offerId();
    base::MutexLock lock(mutex_);
    ++copySession_;
    forgottenOffer_ = std::max(forgottenOffer_, offer);
    foreignRepeatsOwn_ = false;
    ownCopyEnded_ = false;
    ownCopy_.clear();
}

void X11Clipboard::endPeerFiles(IDataObject *object) {
    if (peerFiles_) {
        // Even while another program (a clipboard manager) still lists them:
        // nobody answers their reads any more, and a list of them is offered
        // to no peer (withoutEndedPeerFiles). Another session's offer stays.
        peerFiles_->end(object);
    }
}

std::optional<std::string> X11Clipboard::withoutEndedPeerFiles(std::vector<std::filesystem::path> &listed,
                                                               const std::string &fileList) {
    if (!peerFiles_) {
        return fileList;
    }
    const std::vector<std::filesystem::path> kept = peerFiles_->withoutEnded(listed);
    if (kept.size() == listed.size()) {
        return fileList;
    }
    LOG_INFO(LogModule::Clipboard) << "desktop clipboard: " << listed.size() - kept.size()
                                   << " files of the list are the peer's files of an ended offer; left out";
    listed = kept;
    if (kept.empty()) {
        return std::nullopt;
    }
    std::vector<std::u16string> paths;
    for (const std::filesystem::path &path : kept) {
        paths.push_back(localPathToUtf16(path.native()));
    }
    return encodeDropFiles(paths, true);
}

bool X11Clipboard::foreignOfferEnded() const {
    if (store_->getOwner() != kForeignOwner) {
        return false;
    }
    // Every owner change after the one published moves the generation on;
    // reads of the published offer are refused from then on.
    base::MutexLock lock(mutex_);
    return foreignGeneration_ != selection_->generation();
}

std::optional<std::string> X11Clipboard::getData(uint32_t format) {
    std::optional<std::string> bytes = store_->getData(format);
    if (bytes || store_->getOwner() != kForeignOwner) {
        return bytes;
    }
    std::string target;
    size_t maxBytes = kMaxSelectionBytes;
    {
        base::MutexLock lock(mutex_);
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
