#pragma once

// The OLE data transfer interfaces the clipboard and drag-and-drop speak: data
// objects with their format records and storage media, format enumerators,
// streams and drop targets, plus the OLE slot of a desktop clipboard.
//
//   platform::ComPtr<platform::IDataObject> object;
//   if (platform::oleGetClipboard(desktop, object.put()) == platform::S_OK) {
//       platform::FORMATETC format{platform::kCfHdrop, std::nullopt, platform::DVASPECT_CONTENT, -1,
//                                  platform::TYMED_HGLOBAL};
//       platform::STGMEDIUM medium;
//       if (object->GetData(&format, &medium) == platform::S_OK) { ... medium.hGlobal ...; }
//       platform::releaseStgMedium(&medium);
//   }
//
// A global memory block is its bytes (std::string): a medium handed to a caller
// is the caller's, so nothing is freed twice. Objects are called on the
// caller's own thread; each object says what it guards.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/com_object.h"

namespace platform {

class DesktopClipboard;

inline constexpr uint32_t TYMED_NULL = 0;
inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t TYMED_ISTREAM = 4;
inline constexpr uint32_t DVASPECT_CONTENT = 1;
inline constexpr uint32_t DATADIR_GET = 1;
inline constexpr uint32_t DATADIR_SET = 2;

inline constexpr uint32_t STREAM_SEEK_SET = 0;
inline constexpr uint32_t STREAM_SEEK_CUR = 1;
inline constexpr uint32_t STREAM_SEEK_END = 2;
inline constexpr uint32_t STATFLAG_DEFAULT = 0;
inline constexpr uint32_t STATFLAG_NONAME = 1;
inline constexpr uint32_t STGTY_STREAM = 2;
inline constexpr uint32_t LOCK_EXCLUSIVE = 2;

inline constexpr uint32_t DROPEFFECT_NONE = 0;
inline constexpr uint32_t DROPEFFECT_COPY = 1;

// A format record. A target device, when present, is carried whole, so a copy
// of the record is a deep copy.
struct FORMATETC {
    uint32_t cfFormat = 0;
    std::optional<std::string> ptd;
    uint32_t dwAspect = DVASPECT_CONTENT;
    int32_t lindex = -1;
    uint32_t tymed = TYMED_NULL;
};

class IStream;

// A storage medium: a global block's bytes or a stream with one reference.
struct STGMEDIUM {
    uint32_t tymed = TYMED_NULL;
    std::optional<std::string> hGlobal;
    IStream *pstm = nullptr;
    IUnknown *pUnkForRelease = nullptr;
};
// ReleaseStgMedium: drops the block and the stream's reference.
void releaseStgMedium(STGMEDIUM *medium);

struct STATSTG {
    uint32_t type = 0;
    uint64_t cbSize = 0;
    uint64_t mtime = 0;
    uint64_t ctime = 0;
    uint64_t atime = 0;
    uint32_t grfMode = 0;
    uint32_t grfLocksSupported = 0;
    uint8_t clsid[16] = {};
    uint32_t grfStateBits = 0;
    uint32_t reserved = 0;
};

struct POINTL {
    int32_t x = 0;
    int32_t y = 0;
};

inline constexpr Iid IID_IDataObject{0x0000010e, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Iid IID_IEnumFORMATETC{0x00000103, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Iid IID_ISequentialStream{
    0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
inline constexpr Iid IID_IStream{0x0000000c, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Iid IID_IDropTarget{0x00000122, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IEnumFORMATETC : public IUnknown {
public:
    virtual HRESULT Next(uint32_t celt, FORMATETC *rgelt, uint32_t *pceltFetched) = 0;
    virtual HRESULT Skip(uint32_t celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFORMATETC **ppenum) = 0;
};

class IDataObject : public IUnknown {
public:
    virtual HRESULT GetData(const FORMATETC *pformatetc, STGMEDIUM *pmedium) = 0;
    virtual HRESULT GetDataHere(const FORMATETC *pformatetc, STGMEDIUM *pmedium) = 0;
    virtual HRESULT QueryGetData(const FORMATETC *pformatetc) = 0;
    virtual HRESULT GetCanonicalFormatEtc(const FORMATETC *in, FORMATETC *out) = 0;
    virtual HRESULT SetData(const FORMATETC *pformatetc, STGMEDIUM *pmedium, bool release) = 0;
    virtual HRESULT EnumFormatEtc(uint32_t direction, IEnumFORMATETC **ppenum) = 0;
    // Advise sinks are not carried by this system; the arguments stay opaque.
    virtual HRESULT DAdvise(const FORMATETC *pformatetc, uint32_t advf, IUnknown *sink, uint32_t *connection) = 0;
    virtual HRESULT DUnadvise(uint32_t connection) = 0;
    virtual HRESULT EnumDAdvise(IUnknown **ppenum) = 0;
};

class ISequentialStream : public IUnknown {
public:
    virtual HRESULT Read(void *pv, uint32_t cb, uint32_t *pcbRead) = 0;
    virtual HRESULT Write(const void *pv, uint32_t cb, uint32_t *pcbWritten) = 0;
};

class IStream : public ISequentialStream {
public:
    virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t *newPosition) = 0;
    virtual HRESULT SetSize(uint64_t size) = 0;
    virtual HRESULT CopyTo(IStream *target, uint64_t cb, uint64_t *read, uint64_t *written) = 0;
    virtual HRESULT Commit(uint32_t flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(uint64_t offset, uint64_t cb, uint32_t type) = 0;
    virtual HRESULT UnlockRegion(uint64_t offset, uint64_t cb, uint32_t type) = 0;
    virtual HRESULT Stat(STATSTG *pstatstg, uint32_t flag) = 0;
    virtual HRESULT Clone(IStream **ppstm) = 0;
};

class IDropTarget : public IUnknown {
public:
    virtual HRESULT DragEnter(IDataObject *data, uint32_t keyState, POINTL point, uint32_t *effect) = 0;
    virtual HRESULT DragOver(uint32_t keyState, POINTL point, uint32_t *effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(IDataObject *data, uint32_t keyState, POINTL point, uint32_t *effect) = 0;
};

// The OLE clipboard of a desktop. OleSetClipboard puts the object's formats on
// the clipboard (plain readers see them too and are served by the object on
// their own thread) and keeps one reference until the clipboard is replaced or
// emptied; null clears the object it holds. OleGetClipboard gives the object
// on the clipboard, or one that reads the plain clipboard.
HRESULT oleSetClipboard(DesktopClipboard &desktop, IDataObject *object);
HRESULT oleGetClipboard(DesktopClipboard &desktop, IDataObject **out);
// S_OK when the object is the one on the clipboard, else S_FALSE.
HRESULT oleIsCurrentClipboard(DesktopClipboard &desktop, IDataObject *object);

} // namespace platform
