#pragma once

// The OLE side of a file offer from the peer: a data object with the two
// late-rendered formats "FileGroupDescriptorW" and "FileContents", its format
// enumerator, and one stream per file. Nothing moves until a consumer asks;
// then the descriptor list and each range of bytes are fetched through the
// engine. A reader that wants several ranges of one file at once reads each
// through a clone of the stream (a position of its own); the streams are agile.
//
//   auto handle = make_clipboard_data_object(engine);        // for the engine's factory
//   handle->set_on_clipboard(desktop);                        // OleSetClipboard
//
// Threading rule: any thread may call the objects (the engine thread for the
// clipboard's consumers, the saving thread for automatic saves). Reference
// counts are atomic; the data object guards its item count and streams; a
// stream (and each of its clones) belongs to one reader at a time. The objects hold the engine weakly
// and answer E_INVALIDARG once it is gone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "platform/clipboard/peer_files/owned_range_stream.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"

class ClipboardEnumFormatEtc : public platform::ComObject<platform::IEnumFORMATETC> {
public:
    ClipboardEnumFormatEtc(const std::vector<platform::FORMATETC> &formats, int32_t index = 0);

    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override;
    platform::HRESULT Next(uint32_t celt, platform::FORMATETC *rgelt, uint32_t *pceltFetched) override;
    platform::HRESULT Skip(uint32_t celt) override;
    platform::HRESULT Reset() override;
    platform::HRESULT Clone(platform::IEnumFORMATETC **ppenum) override;

private:
    int32_t index_;
    int32_t count_;
    std::vector<platform::FORMATETC> formats_; // a deep copy of its own
};

class ClipboardStream : public platform::ComObject<platform::IStream>, public platform::OwnedRangeStream {
public:
    // The most one Read asks of the peer: one answer fits one IPC frame.
    static constexpr uint32_t kMaxReadSize = 0x40000;

    ClipboardStream(uint32_t id, uint32_t index, std::weak_ptr<Clipboard> engine,
                    const platform::FILEDESCRIPTORW &descriptor);

    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override;
    platform::HRESULT Read(void *pv, uint32_t cb, uint32_t *pcbRead) override;
    // The peer's answer itself, not a copy of it.
    platform::HRESULT ReadOwned(uint32_t cb, std::string &bytes) override;
    platform::HRESULT Write(const void *pv, uint32_t cb, uint32_t *pcbWritten) override;
    platform::HRESULT Seek(int64_t move, uint32_t origin, uint64_t *newPosition) override;
    platform::HRESULT SetSize(uint64_t size) override;
    platform::HRESULT CopyTo(platform::IStream *target, uint64_t cb, uint64_t *read, uint64_t *written) override;
    platform::HRESULT Commit(uint32_t flags) override;
    platform::HRESULT Revert() override;
    platform::HRESULT LockRegion(uint64_t offset, uint64_t cb, uint32_t type) override;
    platform::HRESULT UnlockRegion(uint64_t offset, uint64_t cb, uint32_t type) override;
    platform::HRESULT Stat(platform::STATSTG *pstatstg, uint32_t flag) override;
    platform::HRESULT Clone(platform::IStream **ppstm) override;

    uint64_t size() const { return size_; }

private:
    // A clone: the same file with a position of its own.
    ClipboardStream(const ClipboardStream &other);

    uint32_t index_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    platform::FILEDESCRIPTORW descriptor_;
    std::weak_ptr<Clipboard> engine_;
    uint32_t id_;
};

class ClipboardDataObject : public platform::ComObject<platform::IDataObject> {
public:
    ClipboardDataObject(const std::vector<platform::FORMATETC> &formats, const std::vector<platform::STGMEDIUM> &media,
                        uint32_t count, std::weak_ptr<Clipboard> engine);

    // The task id of every request made for this object: from a counter, so a
    // stale request never matches a newer object.
    uint32_t data_obj_id() const { return id_; }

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

protected:
    ~ClipboardDataObject() override;

private:
    int find_format(const platform::FORMATETC &asked) const;

    std::vector<platform::FORMATETC> formats_;
    std::vector<platform::STGMEDIUM> media_;
    uint32_t format_count_;
    std::weak_ptr<Clipboard> engine_;
    uint32_t id_;
    uint32_t file_group_format_ = 0;
    uint32_t file_contents_format_ = 0;
    base::Mutex mutex_;
    uint32_t item_count_ GUARDED_BY(mutex_) = 0;
    std::vector<platform::ComPtr<ClipboardStream>> streams_ GUARDED_BY(mutex_);
};

// The factory the engine uses for a file offer: the data object with its two formats.
std::shared_ptr<ClipFileDataObject> make_clipboard_data_object(Clipboard &engine);
