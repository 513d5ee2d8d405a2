/*
 * Keeps one list of format entries behind a single mutex, where an entry without bytes is a
 * promise to be fetched later. A session runs open, then empty and setData, then closeSession,
 * which publishes what the session did; setOleObject publishes at once and is refused during a
 * session. Both getData and renderFormat fetch through bytesOfLocked, which drops the lock while a
 * window or an OLE object produces the bytes. After such a gap the offer number is compared again,
 * because entries found earlier may be gone.
 */
#include "platform/clipboard/clipboard_store.h"

#include <algorithm>
#include <utility>

#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/ole.h"
#include "platform/text.h"

namespace platform {

ClipboardStore::ClipboardStore(uint32_t firstFormat) : nextFormat_(firstFormat) {
    // Removal waits for a call in progress, so `this` outlives every call.
    observerId_ = addWindowDestroyObserver([this](Hwnd hwnd) { onWindowDestroyed(hwnd); });
}

ClipboardStore::~ClipboardStore() {
    // Goes first: once it returns, no window's destruction can call into members that are being
    // torn down.
    removeWindowDestroyObserver(observerId_);
    IDataObject *object = nullptr;
    {
        base::MutexLock lock(mutex_);
        // The slot owns one reference; it is taken out under the lock and given back after it.
        object = std::exchange(oleObject_, nullptr);
    }
    if (object) {
        object->Release();
    }
}

bool ClipboardStore::open(Hwnd opener) {
    base::MutexLock lock(mutex_);
    // The window that holds the clipboard may open it again, and changed_ keeps its value, so what
    // the session did so far still counts at its close.
    if (isOpen_ && openWindow_ != opener) {
        setLastError(kErrorAccessDenied);
        return false;
    }
    isOpen_ = true;
    openWindow_ = opener;
    return true;
}

ClipboardStore::Closed ClipboardStore::closeSession() {
    std::set<Hwnd> listeners;
    {
        base::MutexLock lock(mutex_);
        if (!isOpen_) {
            setLastError(kErrorClipboardNotOpen);
            return Closed::NotOpen;
        }
        isOpen_ = false;
        openWindow_ = 0;
        // A session that only read leaves the sequence number alone, so a reader that remembers it
        // can go on calling renderFormat with it. After an empty() at sequence 4, the close moves
        // it to 5 and requests made for 4 get nothing.
        if (!changed_) {
            return Closed::Read;
        }
        changed_ = false;
        ++sequence_;
        listeners = listeners_;
    }
    // Posted from a copy taken together with the new sequence number, so listeners can come and go
    // meanwhile and the lock is free.
    for (Hwnd hwnd : listeners) {
        postMessage(hwnd, kWmClipboardUpdate, 0, 0);
    }
    return Closed::Changed;
}

ClipboardStore::OfferId ClipboardStore::offerId() const {
    base::MutexLock lock(mutex_);
    return offer_;
}

std::map<uint32_t, std::shared_ptr<const std::string>> ClipboardStore::heldFormats(OfferId *offer) const {
    std::map<uint32_t, std::shared_ptr<const std::string>> held;
    base::MutexLock lock(mutex_);
    for (const Entry &entry : entries_) {
        // Promises are left out because they have no bytes yet. The map shares the entries' bytes,
        // and the offer is read under the same lock, so the two belong together.
        if (entry.data && !entry.ole) {
            held.emplace(entry.format, entry.data);
        }
    }
    *offer = offer_;
    return held;
}

bool ClipboardStore::empty() {
    // The replaced object is released after the lock: its last release may
    // call back into its owner. So are the replaced formats, which may be
    // large enough that giving their memory back takes a while.
    ComPtr<IDataObject> replaced;
    std::vector<Entry> replacedEntries;
    base::MutexLock lock(mutex_);
    if (!isOpen_) {
        setLastError(kErrorClipboardNotOpen);
        return false;
    }
    replaced = ComPtr<IDataObject>::adopt(std::exchange(oleObject_, nullptr));
    // From here the old promises cannot be found any more. sequence_ stays as it was until the
    // session closes; until then changed_ is what makes renderFormat refuse the old number.
    replacedEntries.swap(entries_);
    owner_ = openWindow_;
    changed_ = true;
    ++offer_;
    // Readers queued for a render of the replaced offer give up now.
    renderDone_.notify_all();
    return true;
}

bool ClipboardStore::setData(uint32_t format, std::optional<std::string> bytes) {
    // Moved, never copied; what it replaces is freed after the lock.
    std::shared_ptr<const std::string> data = bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
    std::shared_ptr<const std::string> replaced;
    base::MutexLock lock(mutex_);
    if (const Render *render = answeringLocked(format)) {
        // The owner's answer to a render (whoever holds the clipboard open,
        // if anyone): it fills the promise of the offer that asked and
        // changes nothing else. An offer that replaced it meanwhile never
        // takes it, whether it promises the same format or nothing like it.
        Entry *promised = render->offer == offer_ ? findLocked(format) : nullptr;
        // Only a promise still unfilled takes an answer, so a second answer for the same format is
        // refused and the first bytes stay. An answer without bytes is refused too, since it would
        // leave the promise as it was.
        if (!data || !promised || promised->data || promised->ole) {
            setLastError(kErrorClipboardNotOpen);
            return false;
        }
        promised->data = std::move(data);
        return true;
    }
    if (!isOpen_ || format == 0) {
        setLastError(isOpen_ ? 87 : kErrorClipboardNotOpen);
        return false;
    }
    // An existing entry is updated where it stands, so enumFormats keeps its order. Passing
    // std::nullopt here turns bytes already set back into a promise.
    if (Entry *entry = findLocked(format)) {
        replaced = std::exchange(entry->data, std::move(data));
    } else {
        entries_.push_back(Entry{format, std::move(data)});
    }
    changed_ = true;
    return true;
}

const ClipboardStore::Render *ClipboardStore::answeringLocked(uint32_t format) const {
    const std::thread::id self = std::this_thread::get_id();
    // The thread and the format together identify an answer: a setData from another thread, or of
    // another format, is handled as an ordinary session call.
    for (const Render &render : renders_) {
        if (render.ownerThread == self && render.format == format) {
            return &render;
        }
    }
    return nullptr;
}

bool ClipboardStore::ownerBusyLocked(Hwnd owner) const {
    return std::any_of(renders_.begin(), renders_.end(), [owner](const Render &r) { return r.owner == owner; });
}

const ClipboardStore::Entry *ClipboardStore::findLocked(uint32_t format) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [format](const Entry &e) { return e.format == format; });
    return it == entries_.end() ? nullptr : &*it;
}

ClipboardStore::Entry *ClipboardStore::findLocked(uint32_t format) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [format](const Entry &e) { return e.format == format; });
    return it == entries_.end() ? nullptr : &*it;
}

bool ClipboardStore::renderLocked(uint32_t format) {
    const Hwnd owner = owner_;
    const OfferId offer = offer_;
    const std::thread::id ownerThread = windowThread(owner);
    if (ownerThread == std::this_thread::get_id() && ownerBusyLocked(owner)) {
        // Asked on the owner's thread while it renders (a wait of its render
        // that delivers messages): waiting would wait for itself, and
        // delivering would nest its renders.
        setLastError(kErrorAccessDenied);
        return false;
    }
    // The wait lets go of mutex_, so the owner's answer and a new offer can both get in. The offer
    // is part of the condition because a reader queued for a replaced offer has nothing left to
    // ask for.
    renderDone_.wait(mutex_, [&] {
        mutex_.assertHeld();
        return offer_ != offer || !ownerBusyLocked(owner);
    });
    if (offer_ != offer) {
        return false;
    }
    // Recorded before the lock is dropped, so that the owner's setData finds it through
    // answeringLocked. The list keeps this iterator valid while renders for other owners are added
    // and erased.
    const auto render = renders_.insert(renders_.end(), Render{owner, ownerThread, format, offer});
    mutex_.unlock();
    // Returns once the owner's window has handled the message. The lock must be free here, because
    // the owner's setData takes it on another thread or further down this one.
    sendMessage(owner, kWmRenderFormat, format, 0);
    mutex_.lock();
    renders_.erase(render);
    renderDone_.notify_all();
    // True means that the message was delivered, not that the owner supplied bytes; the caller has
    // to look at the entry again.
    return true;
}

std::shared_ptr<const std::string> ClipboardStore::bytesOfLocked(uint32_t format) {
    const Entry *entry = findLocked(format);
    if (!entry) {
        return nullptr;
    }
    if (entry->data) {
        return entry->data;
    }
    const OfferId offer = offer_;
    if (entry->ole) {
        // A reference of its own keeps the object alive during GetData, even if another thread
        // empties the slot meanwhile.
        ComPtr<IDataObject> object(oleObject_);
        if (!object) {
            return nullptr;
        }
        mutex_.unlock();
        FORMATETC asked{format, std::nullopt, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium;
        std::shared_ptr<const std::string> bytes;
        if (object->GetData(&asked, &medium) == S_OK && medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
            // The bytes are moved out before the medium is released, which saves a copy of a large
            // format.
            bytes = std::make_shared<const std::string>(std::move(*medium.hGlobal));
        }
        releaseStgMedium(&medium);
        // Dropped before the lock is taken again: it may be the last reference, and the object's
        // release may call back into its owner.
        object.reset();
        mutex_.lock();
        // Bytes from an object that was replaced during the call are thrown away. They are not
        // stored in the entry either, so each read of an OLE format asks the object again.
        return offer_ == offer ? bytes : nullptr;
    }
    if (!renderLocked(format) || offer_ != offer) {
        return nullptr;
    }
    // Searched anew because entries_ may have grown and moved while the lock was free. The data is
    // still null if the owner did not answer.
    entry = findLocked(format);
    return entry ? entry->data : nullptr;
}

std::optional<std::string> ClipboardStore::getData(uint32_t format) {
    base::MutexLock lock(mutex_);
    if (!isOpen_) {
        setLastError(kErrorClipboardNotOpen);
        return std::nullopt;
    }
    // A format that is really listed wins over conversion, even when its render fails; text is
    // converted only when the asked format has no entry.
    if (findLocked(format)) {
        const std::shared_ptr<const std::string> raw = bytesOfLocked(format);
        // The caller's own copy, made without the lock.
        lock.unlock();
        return raw ? std::optional<std::string>(*raw) : std::nullopt;
    }
    if (format == kCfText && findLocked(kCfUnicodeText)) {
        auto wide = bytesOfLocked(kCfUnicodeText);
        if (!wide) {
            return std::nullopt;
        }
        const std::u16string units = fromUtf16Bytes(*wide);
        // Text ends at the first NUL, or at the end of the data if there is none, and one
        // terminator is added back. The units 'a', 'b', NUL, 'x' thus become the three bytes "ab"
        // and NUL.
        std::string text = utf16ToUtf8(std::u16string_view(units).substr(0, units.find(u'\0')));
        text.push_back('\0');
        return text;
    }
    if (format == kCfUnicodeText && findLocked(kCfText)) {
        auto narrow = bytesOfLocked(kCfText);
        if (!narrow) {
            return std::nullopt;
        }
        return utf16Bytes(utf8ToUtf16(narrow->substr(0, narrow->find('\0'))), true);
    }
    return std::nullopt;
}

std::shared_ptr<const std::string> ClipboardStore::renderFormat(uint32_t format, uint32_t sequence) {
    base::MutexLock lock(mutex_);
    // An open session that has changed nothing yet does not stand in the way; only the number and
    // an unfinished change do.
    if (sequence_ != sequence || (isOpen_ && changed_)) {
        // Gone, or being replaced by an open session.
        return nullptr;
    }
    // From here the render belongs to the offer it found, by its identity.
    return bytesOfLocked(format);
}

bool ClipboardStore::isFormatAvailable(uint32_t format) const {
    base::MutexLock lock(mutex_);
    if (findLocked(format)) {
        return true;
    }
    // Counts promises as available and never renders one, so a later getData may still come back
    // empty.
    return (format == kCfText && findLocked(kCfUnicodeText)) || (format == kCfUnicodeText && findLocked(kCfText));
}

std::vector<uint32_t> ClipboardStore::enumFormats() const {
    base::MutexLock lock(mutex_);
    std::vector<uint32_t> formats;
    for (const Entry &e : entries_) {
        formats.push_back(e.format);
    }
    // The missing text format is listed last, matching what getData can convert. With both or
    // neither present nothing is added.
    if (findLocked(kCfText) && !findLocked(kCfUnicodeText)) {
        formats.push_back(kCfUnicodeText);
    } else if (findLocked(kCfUnicodeText) && !findLocked(kCfText)) {
        formats.push_back(kCfText);
    }
    return formats;
}

Hwnd ClipboardStore::getOwner() const {
    base::MutexLock lock(mutex_);
    return owner_;
}

uint32_t ClipboardStore::sequenceNumber() const {
    base::MutexLock lock(mutex_);
    return sequence_;
}

uint32_t ClipboardStore::registerFormat(const std::string &name) {
    if (name.empty()) {
        setLastError(87);
        return 0;
    }
    base::MutexLock lock(mutex_);
    // Names are compared one by one because the map is keyed by id. The first spelling stays:
    // registering "Abc" and then "ABC" gives the same id, and formatName returns "Abc".
    for (const auto &entry : names_) {
        if (equalsIgnoreAsciiCase(entry.second, name)) {
            return entry.first;
        }
    }
    const uint32_t id = nextFormat_++;
    names_[id] = name;
    return id;
}

std::string ClipboardStore::formatName(uint32_t format) const {
    base::MutexLock lock(mutex_);
    auto it = names_.find(format);
    return it == names_.end() ? std::string() : it->second;
}

bool ClipboardStore::setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) {
    ComPtr<IDataObject> replaced;
    std::vector<Entry> replacedEntries;
    std::set<Hwnd> listeners;
    {
        base::MutexLock lock(mutex_);
        if (isOpen_) {
            setLastError(kErrorAccessDenied);
            return false;
        }
        // Clearing an empty slot must do nothing, or it would wipe formats that a window had set.
        if (!object && !oleObject_) {
            return true;
        }
        replaced = ComPtr<IDataObject>::adopt(std::exchange(oleObject_, nullptr));
        replacedEntries.swap(entries_);
        // No window owns these formats: their entries are marked as the object's, so bytesOfLocked
        // asks it instead of sending a message.
        owner_ = 0;
        ++offer_;
        renderDone_.notify_all();
        if (object) {
            object->AddRef();
            oleObject_ = object;
            for (uint32_t format : formats) {
                entries_.push_back(Entry{format, nullptr, true});
            }
        }
        // There is no session whose close could publish this, so the number moves here.
        ++sequence_;
        listeners = listeners_;
    }
    for (Hwnd hwnd : listeners) {
        postMessage(hwnd, kWmClipboardUpdate, 0, 0);
    }
    return true;
}

IDataObject *ClipboardStore::oleObject() const {
    base::MutexLock lock(mutex_);
    if (oleObject_) {
        // Added under the lock, so the slot cannot give up its reference between the read and this
        // call. The caller owns the added one.
        oleObject_->AddRef();
    }
    return oleObject_;
}

bool ClipboardStore::addFormatListener(Hwnd hwnd) {
    if (!isWindow(hwnd)) {
        setLastError(kErrorInvalidWindowHandle);
        return false;
    }
    base::MutexLock lock(mutex_);
    // A set, so a window added twice is still told once for each change.
    listeners_.insert(hwnd);
    return true;
}

bool ClipboardStore::removeFormatListener(Hwnd hwnd) {
    base::MutexLock lock(mutex_);
    return listeners_.erase(hwnd) > 0;
}

void ClipboardStore::onWindowDestroyed(Hwnd hwnd) {
    bool renderAll = false;
    {
        base::MutexLock lock(mutex_);
        listeners_.erase(hwnd);
        if (owner_ == hwnd) {
            renderAll = std::any_of(entries_.begin(), entries_.end(), [](const Entry &e) { return !e.data; });
        }
    }
    // The owner is asked once to render what it still promises; it opens the
    // clipboard itself to do so.
    if (renderAll) {
        sendMessage(hwnd, kWmRenderAllFormats, 0, 0);
    }
    base::MutexLock lock(mutex_);
    // Checked again because the clipboard may have changed hands while the message ran. Formats
    // with bytes outlive their owner; promises go, as nobody is left to render them.
    if (owner_ == hwnd) {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry &e) { return !e.data; }),
                       entries_.end());
        owner_ = 0;
    }
    // A session left open by a dead window would keep refusing other windows.
    if (isOpen_ && openWindow_ == hwnd) {
        isOpen_ = false;
        openWindow_ = 0;
    }
}

} // namespace platform
