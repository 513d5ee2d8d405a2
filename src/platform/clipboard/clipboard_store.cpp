#include "platform/clipboard/clipboard_store.h"

#include <algorithm>
#include <utility>

#include "platform/last_error.h"
#include "platform/ole.h"
#include "platform/text.h"

namespace platform {

ClipboardStore::ClipboardStore(uint32_t firstFormat) : nextFormat_(firstFormat) {
    observerId_ = addWindowDestroyObserver([this](Hwnd hwnd) { onWindowDestroyed(hwnd); });
}

ClipboardStore::~ClipboardStore() {
    removeWindowDestroyObserver(observerId_);
    if (oleObject_) {
        oleObject_->Release();
    }
}

bool ClipboardStore::open(Hwnd opener) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isOpen_ && openWindow_ != opener) {
        setLastError(kErrorAccessDenied);
        return false;
    }
    isOpen_ = true;
    openWindow_ = opener;
    return true;
}

bool ClipboardStore::close() {
    std::set<Hwnd> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isOpen_) {
            setLastError(kErrorClipboardNotOpen);
            return false;
        }
        isOpen_ = false;
        openWindow_ = 0;
        if (!changed_) {
            return true;
        }
        changed_ = false;
        ++sequence_;
        listeners = listeners_;
    }
    for (Hwnd hwnd : listeners) {
        postMessage(hwnd, kWmClipboardUpdate, 0, 0);
    }
    return true;
}

bool ClipboardStore::empty() {
    // The replaced object is released after the lock: its last release may
    // call back into its owner. So are the replaced formats, which may be
    // large enough that giving their memory back takes a while.
    ComPtr<IDataObject> replaced;
    std::vector<Entry> replacedEntries;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isOpen_) {
        setLastError(kErrorClipboardNotOpen);
        return false;
    }
    replaced = ComPtr<IDataObject>::adopt(std::exchange(oleObject_, nullptr));
    replacedEntries.swap(entries_);
    owner_ = openWindow_;
    changed_ = true;
    return true;
}

bool ClipboardStore::setData(uint32_t format, std::optional<std::string> bytes) {
    // Moved, never copied; what it replaces is freed after the lock.
    std::shared_ptr<const std::string> data = bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
    std::shared_ptr<const std::string> replaced;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isOpen_ && data && renders(format, sequence_)) {
        // The owner's answer to a render nobody holds the clipboard open for:
        // it fills the promised format and changes nothing else. Only the
        // offer that asked: an answer that comes after its offer was replaced
        // would otherwise fill the next owner's promise of the same format.
        auto promised =
            std::find_if(entries_.begin(), entries_.end(), [format](const Entry &e) { return e.format == format; });
        if (promised == entries_.end() || promised->data || promised->ole) {
            setLastError(kErrorClipboardNotOpen);
            return false;
        }
        promised->data = std::move(data);
        return true;
    }
    if (isOpen_ && changed_ && data && renders(format, std::nullopt)) {
        // A late answer to a render of an offer this session already replaced:
        // it must not fill the new offer's promise.
        auto promised =
            std::find_if(entries_.begin(), entries_.end(), [format](const Entry &e) { return e.format == format; });
        if (promised != entries_.end() && !promised->data) {
            setLastError(kErrorAccessDenied);
            return false;
        }
    }
    if (!isOpen_ || format == 0) {
        setLastError(isOpen_ ? 87 : kErrorClipboardNotOpen);
        return false;
    }
    auto it = std::find_if(entries_.begin(), entries_.end(), [format](const Entry &e) { return e.format == format; });
    if (it != entries_.end()) {
        replaced = std::exchange(it->data, std::move(data));
    } else {
        entries_.push_back(Entry{format, std::move(data)});
    }
    changed_ = true;
    return true;
}

bool ClipboardStore::renders(uint32_t format, std::optional<uint32_t> sequence) const {
    if (sequence) {
        return rendering_.count({format, *sequence}) != 0;
    }
    const auto first = rendering_.lower_bound({format, 0});
    return first != rendering_.end() && first->first == format;
}

const ClipboardStore::Entry *ClipboardStore::findLocked(uint32_t format) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [format](const Entry &e) { return e.format == format; });
    return it == entries_.end() ? nullptr : &*it;
}

std::shared_ptr<const std::string> ClipboardStore::getRawUnlocked(uint32_t format, std::unique_lock<std::mutex> &lock) {
    const Entry *entry = findLocked(format);
    if (!entry) {
        return nullptr;
    }
    if (entry->data) {
        return entry->data;
    }
    if (entry->ole) {
        ComPtr<IDataObject> object(oleObject_);
        if (!object) {
            return nullptr;
        }
        lock.unlock();
        FORMATETC asked{format, std::nullopt, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium;
        std::shared_ptr<const std::string> bytes;
        if (object->GetData(&asked, &medium) == S_OK && medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
            bytes = std::make_shared<const std::string>(std::move(*medium.hGlobal));
        }
        releaseStgMedium(&medium);
        object.reset();
        lock.lock();
        return bytes;
    }
    const Hwnd owner = owner_;
    lock.unlock();
    sendMessage(owner, kWmRenderFormat, format, 0);
    lock.lock();
    entry = findLocked(format);
    return entry ? entry->data : nullptr;
}

std::optional<std::string> ClipboardStore::getData(uint32_t format) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!isOpen_) {
        setLastError(kErrorClipboardNotOpen);
        return std::nullopt;
    }
    if (findLocked(format)) {
        const std::shared_ptr<const std::string> raw = getRawUnlocked(format, lock);
        // The caller's own copy, made without the lock.
        lock.unlock();
        return raw ? std::optional<std::string>(*raw) : std::nullopt;
    }
    if (format == kCfText && findLocked(kCfUnicodeText)) {
        auto wide = getRawUnlocked(kCfUnicodeText, lock);
        if (!wide) {
            return std::nullopt;
        }
        const std::u16string units = fromUtf16Bytes(*wide);
        std::string text = utf16ToUtf8(std::u16string_view(units).substr(0, units.find(u'\0')));
        text.push_back('\0');
        return text;
    }
    if (format == kCfUnicodeText && findLocked(kCfText)) {
        auto narrow = getRawUnlocked(kCfText, lock);
        if (!narrow) {
            return std::nullopt;
        }
        return utf16Bytes(utf8ToUtf16(narrow->substr(0, narrow->find('\0'))), true);
    }
    return std::nullopt;
}

std::shared_ptr<const std::string> ClipboardStore::renderFormat(uint32_t format, uint32_t sequence) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Entry *entry = findLocked(format);
    if (sequence_ != sequence || !entry) {
        return nullptr;
    }
    if (entry->data) {
        return entry->data;
    }
    if (entry->ole) {
        return getRawUnlocked(format, lock);
    }
    const Hwnd owner = owner_;
    const auto render = rendering_.emplace(format, sequence);
    lock.unlock();
    sendMessage(owner, kWmRenderFormat, format, 0);
    lock.lock();
    rendering_.erase(render);
    entry = findLocked(format);
    if (sequence_ != sequence || changed_ || !entry || !entry->data) {
        // Replaced meanwhile (or being replaced by an open session): what the
        // owner rendered belongs to an offer that is gone.
        return nullptr;
    }
    return entry->data;
}

bool ClipboardStore::isFormatAvailable(uint32_t format) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(format)) {
        return true;
    }
    return (format == kCfText && findLocked(kCfUnicodeText)) || (format == kCfUnicodeText && findLocked(kCfText));
}

std::vector<uint32_t> ClipboardStore::enumFormats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> formats;
    for (const Entry &e : entries_) {
        formats.push_back(e.format);
    }
    if (findLocked(kCfText) && !findLocked(kCfUnicodeText)) {
        formats.push_back(kCfUnicodeText);
    } else if (findLocked(kCfUnicodeText) && !findLocked(kCfText)) {
        formats.push_back(kCfText);
    }
    return formats;
}

Hwnd ClipboardStore::getOwner() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_;
}

uint32_t ClipboardStore::sequenceNumber() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequence_;
}

uint32_t ClipboardStore::registerFormat(const std::string &name) {
    if (name.empty()) {
        setLastError(87);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(format);
    return it == names_.end() ? std::string() : it->second;
}

bool ClipboardStore::setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) {
    ComPtr<IDataObject> replaced;
    std::vector<Entry> replacedEntries;
    std::set<Hwnd> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (isOpen_) {
            setLastError(kErrorAccessDenied);
            return false;
        }
        if (!object && !oleObject_) {
            return true;
        }
        replaced = ComPtr<IDataObject>::adopt(std::exchange(oleObject_, nullptr));
        replacedEntries.swap(entries_);
        owner_ = 0;
        if (object) {
            object->AddRef();
            oleObject_ = object;
            for (uint32_t format : formats) {
                entries_.push_back(Entry{format, nullptr, true});
            }
        }
        ++sequence_;
        listeners = listeners_;
    }
    for (Hwnd hwnd : listeners) {
        postMessage(hwnd, kWmClipboardUpdate, 0, 0);
    }
    return true;
}

IDataObject *ClipboardStore::oleObject() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (oleObject_) {
        oleObject_->AddRef();
    }
    return oleObject_;
}

bool ClipboardStore::addFormatListener(Hwnd hwnd) {
    if (!isWindow(hwnd)) {
        setLastError(kErrorInvalidWindowHandle);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.insert(hwnd);
    return true;
}

bool ClipboardStore::removeFormatListener(Hwnd hwnd) {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.erase(hwnd) > 0;
}

void ClipboardStore::onWindowDestroyed(Hwnd hwnd) {
    bool renderAll = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == hwnd) {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry &e) { return !e.data; }),
                       entries_.end());
        owner_ = 0;
    }
    if (isOpen_ && openWindow_ == hwnd) {
        isOpen_ = false;
        openWindow_ = 0;
    }
}

} // namespace platform
