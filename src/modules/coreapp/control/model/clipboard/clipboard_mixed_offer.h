#pragma once

// A file offer of the peer that also carries other formats (its text, HTML...):
// the files' data object with those formats beside its own, each rendered on
// demand through the engine like a delayed format of a plain offer. Without
// it the desktop would get only the files and lose what else the peer copied.
//
//   std::shared_ptr<ClipFileDataObject> files = make_clipboard_data_object(engine);
//   files = with_peer_formats(std::move(files), {platform::kCfUnicodeText, html}, engine);
//   files->set_on_clipboard(desktop);   // OleSetClipboard: both kinds of format
//
// Threading rule: the object is called on the reader's thread; a format's
// render asks the peer through the engine, one paste at a time
// (Clipboard::render_peer_format). It holds the engine weakly and answers
// E_INVALIDARG once it is gone.
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "platform/ole.h"

class ClipboardMixedDataObject : public platform::ComObject<platform::IDataObject> {
public:
    // files: the data object of the offer's files; formats: the other formats,
    // as this desktop's ids, in the offer's order.
    ClipboardMixedDataObject(platform::ComPtr<platform::IDataObject> files, std::vector<uint32_t> formats,
                             std::weak_ptr<Clipboard> engine);

    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override;
    platform::HRESULT GetData(const platform::FORMATETC *pformatetc, platform::STGMEDIUM *pmedium) override;
    platform::HRESULT GetDataHere(const platform::FORMATETC *pformatetc, platform::STGMEDIUM *pmedium) override;
    platform::HRESULT QueryGetData(const platform::FORMATETC *pformatetc) override;
    platform::HRESULT GetCanonicalFormatEtc(const platform::FORMATETC *in, platform::FORMATETC *out) override;
    platform::HRESULT SetData(const platform::FORMATETC *pformatetc, platform::STGMEDIUM *pmedium,
                              bool release) override;
    platform::HRESULT EnumFormatEtc(uint32_t direction, platform::IEnumFORMATETC **ppenum) override;
    platform::HRESULT DAdvise(const platform::FORMATETC *, uint32_t, platform::IUnknown *, uint32_t *) override;
    platform::HRESULT DUnadvise(uint32_t connection) override;
    platform::HRESULT EnumDAdvise(platform::IUnknown **ppenum) override;

private:
    // Whether the format is one of the others (asked as a global block).
    bool carries(const platform::FORMATETC &asked) const;

    platform::ComPtr<platform::IDataObject> files_;
    std::vector<uint32_t> formats_;
    std::weak_ptr<Clipboard> engine_;
};

// The file offer with the peer's other formats beside its files; the offer
// itself when there are none. The result keeps the files' id, so the requests
// made for the files and the object's release are reported as before.
std::shared_ptr<ClipFileDataObject> with_peer_formats(std::shared_ptr<ClipFileDataObject> files,
                                                      std::vector<uint32_t> formats, Clipboard &engine);
