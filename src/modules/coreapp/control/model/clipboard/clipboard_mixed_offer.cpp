/*
 * Joins a peer's files and its other formats into one OLE data object, so that a single clipboard
 * offer serves both. A reader lists or queries the formats and then asks for one; the same test
 * decides in both the query and the fetch whether this object answers or the files' own object
 * does. Bytes of the extra formats are fetched through the engine only when asked for. The
 * function at the end builds the object and wraps it in a handle that takes the place of the
 * files' handle.
 */
#include "modules/coreapp/control/model/clipboard/clipboard_mixed_offer.h"

#include <algorithm>

#include "modules/coreapp/control/model/clipboard/clipboard_file_stream.h"

using platform::HRESULT;

namespace {

// What the engine keeps of the mixed offer: the object on the clipboard, and
// the files' handle, whose id names the requests made for the files.
class MixedOfferHandle : public ClipFileDataObject {
public:
    MixedOfferHandle(std::shared_ptr<ClipFileDataObject> files, platform::ComPtr<ClipboardMixedDataObject> object)
        : files_(std::move(files)), object_(std::move(object)) {}
    uint32_t id() const override { return files_->id(); }
    // Puts the combined object on the clipboard, not the one files_ has; files_ is kept for its
    // id.
    bool set_on_clipboard(platform::DesktopClipboard &desktop) override {
        return platform::oleSetClipboard(desktop, object_.get()) == platform::S_OK;
    }
    platform::IDataObject *ole_object() override { return object_.get(); }

private:
    std::shared_ptr<ClipFileDataObject> files_;
    platform::ComPtr<ClipboardMixedDataObject> object_;
};

} // namespace

ClipboardMixedDataObject::ClipboardMixedDataObject(platform::ComPtr<platform::IDataObject> files,
                                                   std::vector<uint32_t> formats, std::weak_ptr<Clipboard> engine)
    : files_(std::move(files)), formats_(std::move(formats)), engine_(std::move(engine)) {}

HRESULT ClipboardMixedDataObject::QueryInterface(const platform::Iid &iid, void **out) {
    if (!out) {
        return platform::E_INVALIDARG;
    }
    return platform::queryInterfaceOf<platform::IDataObject>(this, iid, out, platform::IID_IDataObject);
}

// tymed and dwAspect are bit masks, so a reader may accept several media at once: TYMED_HGLOBAL |
// TYMED_ISTREAM is 1 | 4 = 5, and 5 & 1 is nonzero, so it matches. A request for a stream alone
// does not match and goes to the files' object. lindex and ptd are not looked at.
bool ClipboardMixedDataObject::carries(const platform::FORMATETC &asked) const {
    return (asked.tymed & platform::TYMED_HGLOBAL) != 0 && (asked.dwAspect & platform::DVASPECT_CONTENT) != 0 &&
           std::find(formats_.begin(), formats_.end(), asked.cfFormat) != formats_.end();
}

HRESULT ClipboardMixedDataObject::GetData(const platform::FORMATETC *pformatetc, platform::STGMEDIUM *pmedium) {
    if (!pformatetc || !pmedium) {
        return platform::E_INVALIDARG;
    }
    // The extra formats are tested first, so one that the files' object also offers is rendered by
    // the engine.
    if (!carries(*pformatetc)) {
        return files_->GetData(pformatetc, pmedium);
    }
    // The strong reference lasts until return, so the engine cannot be destroyed while it waits
    // for the peer's bytes.
    auto engine = engine_.lock();
    if (!engine) {
        return platform::E_INVALIDARG;
    }
    std::optional<std::string> bytes = engine->render_peer_format(pformatetc->cfFormat);
    if (!bytes) {
        return platform::E_FAIL;
    }
    // The medium is written only once the bytes are here; the failures above leave it untouched.
    pmedium->tymed = platform::TYMED_HGLOBAL;
    pmedium->hGlobal = std::move(bytes);
    pmedium->pstm = nullptr;
    // By OLE's rules a null pUnkForRelease means the receiver frees the medium itself.
    pmedium->pUnkForRelease = nullptr;
    return platform::S_OK;
}

HRESULT ClipboardMixedDataObject::GetDataHere(const platform::FORMATETC *, platform::STGMEDIUM *) {
    return platform::E_NOTIMPL;
}

HRESULT ClipboardMixedDataObject::QueryGetData(const platform::FORMATETC *pformatetc) {
    if (!pformatetc) {
        return platform::E_INVALIDARG;
    }
    // Answers from the list without asking the peer, so GetData can still fail for a format
    // accepted here.
    return carries(*pformatetc) ? platform::S_OK : files_->QueryGetData(pformatetc);
}

HRESULT ClipboardMixedDataObject::GetCanonicalFormatEtc(const platform::FORMATETC *, platform::FORMATETC *out) {
    if (!out) {
        return platform::E_INVALIDARG;
    }
    // OLE expects ptd to be null on return even when the call is not implemented.
    out->ptd.reset();
    return platform::E_NOTIMPL;
}

HRESULT ClipboardMixedDataObject::SetData(const platform::FORMATETC *, platform::STGMEDIUM *, bool) {
    return platform::E_NOTIMPL;
}

HRESULT ClipboardMixedDataObject::EnumFormatEtc(uint32_t direction, platform::IEnumFORMATETC **ppenum) {
    if (!ppenum) {
        return platform::E_INVALIDARG;
    }
    *ppenum = nullptr;
    // Only reading is offered, as SetData is refused. The caller's pointer is already null, so it
    // never sees a stale enumerator on failure.
    if (direction != platform::DATADIR_GET) {
        return platform::E_NOTIMPL;
    }
    // The files' own formats first, as a reader of files looks for them.
    std::vector<platform::FORMATETC> offered;
    platform::ComPtr<platform::IEnumFORMATETC> own;
    // If the files' object gives no enumerator, the list still goes on with the extra formats.
    if (files_->EnumFormatEtc(direction, own.put()) == platform::S_OK && own) {
        platform::FORMATETC format;
        uint32_t fetched = 0;
        while (own->Next(1, &format, &fetched) == platform::S_OK && fetched == 1) {
            offered.push_back(format);
        }
    }
    for (uint32_t format : formats_) {
        // Uses the medium and aspect that carries accepts, so each entry added here also passes
        // QueryGetData; -1 is OLE's index for the whole content. Two file formats and two extra
        // ones give four entries, and a format in both lists appears twice.
        offered.push_back({format, std::nullopt, platform::DVASPECT_CONTENT, -1, platform::TYMED_HGLOBAL});
    }
    *ppenum = new (std::nothrow) ClipboardEnumFormatEtc(offered);
    return *ppenum ? platform::S_OK : platform::E_OUTOFMEMORY;
}

HRESULT ClipboardMixedDataObject::DAdvise(const platform::FORMATETC *, uint32_t, platform::IUnknown *, uint32_t *) {
    return platform::OLE_E_ADVISENOTSUPPORTED;
}
HRESULT ClipboardMixedDataObject::DUnadvise(uint32_t) {
    return platform::OLE_E_ADVISENOTSUPPORTED;
}
HRESULT ClipboardMixedDataObject::EnumDAdvise(platform::IUnknown **) {
    return platform::OLE_E_ADVISENOTSUPPORTED;
}

std::shared_ptr<ClipFileDataObject> with_peer_formats(std::shared_ptr<ClipFileDataObject> files,
                                                      std::vector<uint32_t> formats, Clipboard &engine) {
    // Null files come back as null. A handle without an OLE object is returned unwrapped, since
    // the combined object forwards to that pointer without checking it.
    if (!files || !files->ole_object() || formats.empty()) {
        return files;
    }
    // weak_from_this needs the engine to be owned by a shared_ptr; otherwise the weak pointer is
    // empty and each extra format fails in GetData.
    auto *object = new (std::nothrow) ClipboardMixedDataObject(platform::ComPtr<platform::IDataObject>(files->ole_object()),
                                                              std::move(formats), engine.weak_from_this());
    // Out of memory, the offer falls back to the files alone; files has not been moved from yet.
    if (!object) {
        return files;
    }
    // adopt takes over the reference the new object starts with instead of adding one, which would
    // keep it from ever being freed.
    return std::make_shared<MixedOfferHandle>(std::move(files),
                                              platform::ComPtr<ClipboardMixedDataObject>::adopt(object));
}
