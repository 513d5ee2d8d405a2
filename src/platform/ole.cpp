/*
 * Implements the OLE clipboard calls on top of a DesktopClipboard. Setting walks the object's
 * format enumerator and stores the object together with the ids of the formats it offers as memory
 * blocks. Getting hands back the stored object, or else an adapter that reads the plain formats
 * from the desktop on each request. The adapter keeps no data of its own, so two reads may see
 * different clipboard contents.
 */
#include "platform/ole.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard/desktop_clipboard.h"

namespace platform {

// Each pointer is cleared before its Release, so a second call on the same medium releases nothing
// twice.
void releaseStgMedium(STGMEDIUM *medium) {
    if (!medium) {
        return;
    }
    medium->hGlobal.reset();
    if (IStream *stream = std::exchange(medium->pstm, nullptr)) {
        stream->Release();
    }
    if (IUnknown *holder = std::exchange(medium->pUnkForRelease, nullptr)) {
        holder->Release();
    }
    medium->tymed = TYMED_NULL;
}

namespace {

// What OleGetClipboard hands out while no OLE object holds the clipboard: it
// reads the plain formats, opening the clipboard for each read as OLE's own
// window would.
class PlainClipboardObject : public ComObject<IDataObject> {
public:
    explicit PlainClipboardObject(DesktopClipboard &desktop) : desktop_(desktop) {}

    HRESULT QueryInterface(const Iid &iid, void **out) override {
        return queryInterfaceOf<IDataObject>(this, iid, out, IID_IDataObject);
    }
    HRESULT GetData(const FORMATETC *format, STGMEDIUM *medium) override {
        if (!format || !medium) {
            return E_INVALIDARG;
        }
        // tymed is a bit mask of the media the caller accepts: 5 (HGLOBAL with ISTREAM) passes, 4
        // (ISTREAM alone) is refused.
        if ((format->tymed & TYMED_HGLOBAL) == 0) {
            return DV_E_TYMED;
        }
        if (!openWithRetries()) {
            return CLIPBRD_E_CANT_OPEN;
        }
        std::optional<std::string> bytes = desktop_.getData(format->cfFormat);
        // Closed before the result is looked at, so a missing format does not leave the clipboard
        // open.
        desktop_.close();
        if (!bytes) {
            return DV_E_FORMATETC;
        }
        // The medium is output only: old pointers are overwritten without a Release, so callers
        // pass an empty one.
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = std::move(bytes);
        medium->pstm = nullptr;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT GetDataHere(const FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
    HRESULT QueryGetData(const FORMATETC *format) override {
        if (!format) {
            return E_INVALIDARG;
        }
        // Asks without opening the clipboard, so S_OK does not promise that a later GetData will
        // succeed.
        return (format->tymed & TYMED_HGLOBAL) != 0 && desktop_.isFormatAvailable(format->cfFormat) ? S_OK
                                                                                                    : DV_E_FORMATETC;
    }
    HRESULT GetCanonicalFormatEtc(const FORMATETC *, FORMATETC *) override { return E_NOTIMPL; }
    HRESULT SetData(const FORMATETC *, STGMEDIUM *, bool) override { return E_NOTIMPL; }
    // Readers of plain formats ask for them by id; nothing here walks them.
    HRESULT EnumFormatEtc(uint32_t, IEnumFORMATETC **out) override {
        if (out) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT DAdvise(const FORMATETC *, uint32_t, IUnknown *, uint32_t *) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT DUnadvise(uint32_t) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(IUnknown **) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    // Tries ten times with 10 ms after each failure, so a caller may block for about 100 ms before
    // CLIPBRD_E_CANT_OPEN.
    bool openWithRetries() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (desktop_.open(0)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Not owned: the desktop must outlive every reference to this object.
    DesktopClipboard &desktop_;
};

// Gives an empty list when the object refuses to enumerate.
std::vector<uint32_t> formatsOf(IDataObject *object) {
    std::vector<uint32_t> formats;
    ComPtr<IEnumFORMATETC> formatEnum;
    if (object->EnumFormatEtc(DATADIR_GET, formatEnum.put()) != S_OK || !formatEnum) {
        return formats;
    }
    FORMATETC format;
    uint32_t fetched = 0;
    // A bounded walk: an enumerator that never ends must not hang the setter.
    for (int i = 0; i < 256 && formatEnum->Next(1, &format, &fetched) == S_OK && fetched == 1; ++i) {
        // An entry offering several media counts as long as HGLOBAL is among them.
        if (format.cfFormat != 0 && (format.tymed & TYMED_HGLOBAL) != 0) {
            formats.push_back(format.cfFormat);
        }
    }
    return formats;
}

} // namespace

HRESULT oleSetClipboard(DesktopClipboard &desktop, IDataObject *object) {
    // Streams are for OLE readers; plain readers see the block formats.
    const std::vector<uint32_t> formats = object ? formatsOf(object) : std::vector<uint32_t>();
    return desktop.setOleObject(object, formats) ? S_OK : CLIPBRD_E_CANT_OPEN;
}

HRESULT oleGetClipboard(DesktopClipboard &desktop, IDataObject **out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = desktop.oleObject();
    if (!*out) {
        *out = new PlainClipboardObject(desktop);
    }
    return S_OK;
}

HRESULT oleIsCurrentClipboard(DesktopClipboard &desktop, IDataObject *object) {
    if (!object) {
        return S_FALSE;
    }
    // oleObject() returns a counted reference; adopt takes it over and drops it on return. With no
    // OLE object set, current is null and the answer is S_FALSE.
    ComPtr<IDataObject> current = ComPtr<IDataObject>::adopt(desktop.oleObject());
    return current.get() == object ? S_OK : S_FALSE;
}

} // namespace platform
