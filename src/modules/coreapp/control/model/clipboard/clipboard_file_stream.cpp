/*
 * Offers files held by the peer as an OLE data object whose contents are fetched only when a
 * consumer reads them. make_clipboard_data_object builds the object with two formats: asking
 * GetData for the group descriptor fetches the list through the engine and makes one stream per
 * item, and asking for file contents hands out the stream that lindex picks. The descriptor must
 * therefore be asked for first, since no streams exist until then. The object and its streams
 * share one id, which goes with their requests, and hold the engine weakly, so they never keep it
 * alive and their reads fail once it is gone.
 */
#include "modules/coreapp/control/model/clipboard/clipboard_file_stream.h"

#include <algorithm>
#include <cstring>

#include "base/log/log.h"
#include "platform/agile_object.h"

using platform::HRESULT;

namespace {

std::atomic<uint32_t> g_next_data_obj_id{0};

// The increment is atomic, so two threads never draw the same value at once. The counter starts at
// 0 and is raised before use, so the first id is 1; after 4294967295 it wraps to 0, which the loop
// passes over to give 1 again.
uint32_t next_data_obj_id() {
    uint32_t id = ++g_next_data_obj_id;
    while (id == 0) { // 0 names no object
        id = ++g_next_data_obj_id;
    }
    return id;
}

// What the engine's factory hands out: the object, holding the engine's reference.
class ClipboardDataObjectHandle : public ClipFileDataObject {
public:
    explicit ClipboardDataObjectHandle(platform::ComPtr<ClipboardDataObject> object) : object_(std::move(object)) {}
    uint32_t id() const override { return object_->data_obj_id(); }
    bool set_on_clipboard(platform::DesktopClipboard &desktop) override {
        return platform::oleSetClipboard(desktop, object_.get()) == platform::S_OK;
    }
    // The pointer is lent without a new reference, so a caller that keeps it beyond the life of
    // this handle must add its own.
    platform::IDataObject *ole_object() override { return object_.get(); }

private:
    platform::ComPtr<ClipboardDataObject> object_;
};

} // namespace

// ---- Format enumerator ----

ClipboardEnumFormatEtc::ClipboardEnumFormatEtc(const std::vector<platform::FORMATETC> &formats, int32_t index)
    : index_(index), count_(static_cast<int32_t>(formats.size())), formats_(formats) {}

HRESULT ClipboardEnumFormatEtc::QueryInterface(const platform::Iid &iid, void **out) {
    return platform::queryInterfaceOf<platform::IEnumFORMATETC>(this, iid, out, platform::IID_IEnumFORMATETC);
}

// A request for more than is left still copies the rest and moves the index. With two formats and
// the index at 0, Next(3) copies 2, reports 2 through pceltFetched and returns E_FAIL, so the
// count tells how much of rgelt was filled.
HRESULT ClipboardEnumFormatEtc::Next(uint32_t celt, platform::FORMATETC *rgelt, uint32_t *pceltFetched) {
    if (celt == 0 || !rgelt) {
        return platform::E_INVALIDARG;
    }
    uint32_t copied = 0;
    while (index_ < count_ && copied < celt) {
        rgelt[copied++] = formats_[static_cast<size_t>(index_++)];
    }
    if (pceltFetched) {
        *pceltFetched = copied;
    }
    return copied == celt ? platform::S_OK : platform::E_FAIL;
}

HRESULT ClipboardEnumFormatEtc::Skip(uint32_t celt) {
    // The sum is made in 64 bits because a celt near 4294967295 would wrap in 32 and seem to fit.
    // Skipping is all or nothing: with two formats and the index at 1, Skip(1) moves to the end,
    // while Skip(2) fails and leaves the index at 1.
    if (static_cast<int64_t>(index_) + celt > count_) {
        return platform::E_FAIL;
    }
    index_ += static_cast<int32_t>(celt);
    return platform::S_OK;
}

HRESULT ClipboardEnumFormatEtc::Reset() {
    index_ = 0;
    return platform::S_OK;
}

HRESULT ClipboardEnumFormatEtc::Clone(platform::IEnumFORMATETC **ppenum) {
    if (!ppenum) {
        return platform::E_INVALIDARG;
    }
    *ppenum = new (std::nothrow) ClipboardEnumFormatEtc(formats_, index_);
    return *ppenum ? platform::S_OK : platform::E_OUTOFMEMORY;
}

// ---- Stream ----

ClipboardStream::ClipboardStream(uint32_t id, uint32_t index, std::weak_ptr<Clipboard> engine,
                                 const platform::FILEDESCRIPTORW &descriptor)
    : index_(index), descriptor_(descriptor), engine_(std::move(engine)), id_(id) {
    // The attributes field means something only when FD_ATTRIBUTES is set, so the flag is tested
    // before the folder bit.
    const bool is_folder = (descriptor.dwFlags & platform::FD_ATTRIBUTES) != 0 &&
                           (descriptor.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A folder takes whatever size its descriptor holds, even without FD_FILESIZE, because it has
    // no contents to ask about. Only a file without a size costs a request here.
    if ((descriptor.dwFlags & platform::FD_FILESIZE) != 0 || is_folder) {
        size_ = platform::descriptorFileSize(descriptor);
        return;
    }
    // These values reach the log unchanged when the engine is already gone: rc=-1 with cbRead=0
    // means that no request was made.
    int64_t rc = -1;
    uint32_t read = 0;
    if (auto clipboard = engine_.lock()) {
        uint8_t bytes[8] = {};
        rc = clipboard->send_request_filecontents(id_, index_, 1, 0, 0, 8, bytes, &read);
        // A shorter answer is refused because the missing bytes would stay zero and pass for part
        // of the size. The eight bytes are copied in the machine's own order: on a little-endian
        // one, 00 10 followed by six zeros gives 4096.
        if (rc == 0 && read == 8) {
            std::memcpy(&size_, bytes, 8);
            return;
        }
    }
    LOG_ERROR(LogModule::Global) << "failed to query FILECONTENTS_SIZE, index=" << index_ << ", rc=" << rc
                                 << ", cbRead=" << read;
}

// The base is built afresh rather than copied, so the clone does not inherit the references held
// on the original. It reads the same item from the same position, and from then on the two
// positions move apart.
ClipboardStream::ClipboardStream(const ClipboardStream &other)
    : ComObject(), index_(other.index_), size_(other.size_), position_(other.position_), descriptor_(other.descriptor_),
      engine_(other.engine_), id_(other.id_) {}

HRESULT ClipboardStream::QueryInterface(const platform::Iid &iid, void **out) {
    // The helper at the end is given only IStream's id, so the base interface ISequentialStream is
    // answered here, with a reference added for the caller.
    if (out && iid == platform::IID_ISequentialStream) {
        *out = static_cast<platform::ISequentialStream *>(this);
        AddRef();
        return platform::S_OK;
    }
    // Its reads go through the engine, which any thread may call.
    if (out && iid == platform::IID_IAgileObject) {
        *out = static_cast<platform::IUnknown *>(this);
        AddRef();
        return platform::S_OK;
    }
    return platform::queryInterfaceOf<platform::IStream>(this, iid, out, platform::IID_IStream);
}

HRESULT ClipboardStream::Read(void *pv, uint32_t cb, uint32_t *pcbRead) {
    auto clipboard = engine_.lock();
    if (!pv || !pcbRead || !clipboard) {
        return platform::E_INVALIDARG;
    }
    *pcbRead = 0;
    // At the end, an empty file's start included, the answer is S_FALSE with a count of 0, and no
    // request is sent.
    if (position_ >= size_) {
        return platform::S_FALSE;
    }
    // One call asks for at most kMaxReadSize bytes, so a consumer must go on reading until S_FALSE
    // and not take a short count for the end.
    const uint32_t n = std::min(cb, kMaxReadSize);
    const HRESULT hr = clipboard->send_request_filecontents(id_, index_, 2, static_cast<uint32_t>(position_ >> 32),
                                                            static_cast<uint32_t>(position_), n, pv, pcbRead);
    // The position moves by what arrived, not by what was asked for, so the next read continues
    // without a gap after a short answer. The count was set to 0 above, so a request that fails
    // without touching it leaves the position where it was.
    position_ += *pcbRead;
    return hr;
}

// Works as Read does, but the engine fills a string and its length moves the position. The string
// is emptied first, so a caller finds no old bytes in it after an early return.
HRESULT ClipboardStream::ReadOwned(uint32_t cb, std::string &bytes) {
    bytes.clear();
    auto clipboard = engine_.lock();
    if (!clipboard) {
        return platform::E_INVALIDARG;
    }
    if (position_ >= size_) {
        return platform::S_FALSE;
    }
    const uint32_t n = std::min(cb, kMaxReadSize);
    // The 64-bit offset travels as two halves, high first: position 0x100000002 goes as 1 and 2.
    const HRESULT hr = clipboard->send_request_filecontents(id_, index_, 2, static_cast<uint32_t>(position_ >> 32),
                                                            static_cast<uint32_t>(position_), n, bytes);
    position_ += bytes.size();
    return hr;
}

HRESULT ClipboardStream::Write(const void *, uint32_t, uint32_t *) {
    return platform::STG_E_ACCESSDENIED;
}

HRESULT ClipboardStream::Seek(int64_t move, uint32_t origin, uint64_t *newPosition) {
    // The sums are unsigned on purpose: a negative move wraps round to the right result. From
    // position 10, a move of -4 gives 6, while -11 gives 2^64 - 1, which the one test against
    // size_ below refuses along with targets past the end.
    uint64_t target = 0;
    switch (origin) {
    case platform::STREAM_SEEK_SET:
        target = static_cast<uint64_t>(move);
        break;
    case platform::STREAM_SEEK_CUR:
        target = position_ + static_cast<uint64_t>(move);
        break;
    case platform::STREAM_SEEK_END:
        target = size_ + static_cast<uint64_t>(move);
        break;
    default:
        return platform::E_INVALIDARG;
    }
    // The end itself is a valid position (an empty file's only one).
    if (target > size_) {
        return platform::E_FAIL;
    }
    // Set only after the checks, so a refused seek leaves the position as it was.
    position_ = target;
    if (newPosition) {
        *newPosition = target;
    }
    return platform::S_OK;
}

HRESULT ClipboardStream::SetSize(uint64_t) {
    return platform::E_NOTIMPL;
}
HRESULT ClipboardStream::CopyTo(platform::IStream *, uint64_t, uint64_t *, uint64_t *) {
    return platform::E_NOTIMPL;
}
HRESULT ClipboardStream::Commit(uint32_t) {
    return platform::E_NOTIMPL;
}
HRESULT ClipboardStream::Revert() {
    return platform::E_NOTIMPL;
}
HRESULT ClipboardStream::LockRegion(uint64_t, uint64_t, uint32_t) {
    return platform::E_NOTIMPL;
}
HRESULT ClipboardStream::UnlockRegion(uint64_t, uint64_t, uint32_t) {
    return platform::E_NOTIMPL;
}
HRESULT ClipboardStream::Clone(platform::IStream **ppstm) {
    if (!ppstm) {
        return platform::STG_E_INVALIDPOINTER;
    }
    *ppstm = new (std::nothrow) ClipboardStream(*this);
    return *ppstm ? platform::S_OK : platform::E_OUTOFMEMORY;
}

HRESULT ClipboardStream::Stat(platform::STATSTG *pstatstg, uint32_t flag) {
    if (!pstatstg) {
        return platform::STG_E_INVALIDPOINTER;
    }
    *pstatstg = platform::STATSTG{};
    // Only a call with STATFLAG_NONAME gets the facts, so a consumer that wants the size must pass
    // that flag.
    if (flag == platform::STATFLAG_DEFAULT) {
        return platform::STG_E_INSUFFICIENTMEMORY; // a name cannot be handed out
    }
    if (flag != platform::STATFLAG_NONAME) {
        return platform::STG_E_INVALIDFLAG;
    }
    pstatstg->type = platform::STGTY_STREAM;
    pstatstg->cbSize = size_;
    pstatstg->grfMode = 0x80000000u;
    pstatstg->grfLocksSupported = platform::LOCK_EXCLUSIVE;
    return platform::S_OK;
}

// ---- Data object ----

ClipboardDataObject::ClipboardDataObject(const std::vector<platform::FORMATETC> &formats,
                                         const std::vector<platform::STGMEDIUM> &media, uint32_t count,
                                         std::weak_ptr<Clipboard> engine)
    : formats_(formats), media_(media), format_count_(count), engine_(std::move(engine)), id_(next_data_obj_id()) {
    // The ids are kept so that GetData can tell the two formats apart. They come from the same
    // names make_clipboard_data_object registers, and the two places must stay in step or no
    // branch of GetData would match.
    if (auto clipboard = engine_.lock()) {
        file_group_format_ = clipboard->desktop().registerFormat(platform::kFileGroupDescriptorW);
        file_contents_format_ = clipboard->desktop().registerFormat(platform::kFileContents);
    }
    LOG_INFO(LogModule::Global) << "object:" << static_cast<const void *>(this) << ", id:" << id_;
}

ClipboardDataObject::~ClipboardDataObject() {
    LOG_INFO(LogModule::Global) << "object:" << static_cast<const void *>(this) << ", id:" << id_;
    // The engine is told by id, as the object is already going away. A stream that a consumer
    // still holds lives on after this, so requests carrying this id can still follow.
    if (auto clipboard = engine_.lock()) {
        clipboard->on_data_obj_released(id_);
    }
}

HRESULT ClipboardDataObject::QueryInterface(const platform::Iid &iid, void **out) {
    if (!out) {
        return platform::E_INVALIDARG;
    }
    return platform::queryInterfaceOf<platform::IDataObject>(this, iid, out, platform::IID_IDataObject);
}

// Medium and aspect are bit masks, and one shared bit is enough. The format ids are compared in
// their low 16 bits, so 0xFFFFC012 matches 0xC012. lindex is not compared: contents are offered
// once with index 0, and that entry must match a request for any item.
int ClipboardDataObject::find_format(const platform::FORMATETC &asked) const {
    for (uint32_t i = 0; i < format_count_ && i < formats_.size(); ++i) {
        const auto &offered = formats_[i];
        if ((asked.tymed & offered.tymed) != 0 &&
            static_cast<uint16_t>(offered.cfFormat) == static_cast<uint16_t>(asked.cfFormat) &&
            (offered.dwAspect & asked.dwAspect) != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

HRESULT ClipboardDataObject::GetData(const platform::FORMATETC *pformatetc, platform::STGMEDIUM *pmedium) {
    auto clipboard = engine_.lock();
    if (!pformatetc || !pmedium || !clipboard) {
        return platform::E_INVALIDARG;
    }
    const int match = find_format(*pformatetc);
    if (match < 0) {
        return platform::DV_E_FORMATETC;
    }
    const platform::FORMATETC &format = formats_[static_cast<size_t>(match)];
    pmedium->tymed = format.tymed;
    pmedium->pUnkForRelease = nullptr;
    if (format.cfFormat == file_group_format_) {
        // The request must succeed before take_rendered_data, which collects the block it
        // produced.
        if (clipboard->send_file_desc_request(id_) != 0) {
            return platform::E_UNEXPECTED;
        }
        std::string block;
        // The block is the consumer's from here: the engine forgets it.
        if (!clipboard->take_rendered_data(block)) {
            LOG_ERROR(LogModule::Global) << "Failed to lock hmem. err:" << 0;
            return platform::E_UNEXPECTED;
        }
        const auto descriptors = platform::decodeFileGroupDescriptor(block);
        if (!descriptors) {
            LOG_ERROR(LogModule::Global) << "Failed to lock hmem. err:" << 0;
            return platform::E_UNEXPECTED;
        }
        // Taken only after the request and the decoding, so a consumer reading contents on another
        // thread does not wait for the peer's list. It guards item_count_ and streams_, which the
        // contents branch reads together.
        base::MutexLock lock(mutex_);
        item_count_ = static_cast<uint32_t>(descriptors->size());
        // Streams are made once. A later request for the descriptor returns a new block but keeps
        // the first streams with their positions, so pointers already handed out stay the ones in
        // use here.
        if (item_count_ > 0 && streams_.empty()) {
            streams_.reserve(item_count_);
            for (uint32_t i = 0; i < item_count_; ++i) {
                // The constructor asks the engine for the size when a descriptor lacks one, and
                // mutex_ is held meanwhile: contents requests from other threads wait until the
                // whole list of streams is built.
                auto *stream = new (std::nothrow) ClipboardStream(id_, i, engine_, (*descriptors)[i]);
                if (!stream) {
                    return platform::E_OUTOFMEMORY;
                }
                streams_.push_back(platform::ComPtr<ClipboardStream>::adopt(stream));
            }
        }
        if (!streams_.empty()) {
            pmedium->hGlobal = std::move(block);
            return platform::S_OK;
        }
        pmedium->hGlobal.reset();
        return platform::E_OUTOFMEMORY;
    }
    if (format.cfFormat == file_contents_format_) {
        // A lindex of -1 becomes 4294967295 here, so the upper bound also refuses negative values.
        const auto index = static_cast<uint32_t>(pformatetc->lindex);
        base::MutexLock lock(mutex_);
        // Both bounds are needed because the count follows the latest list and the streams the
        // first one: after a list of 3 and then one of 5, index 4 passes the count but has no
        // stream.
        if (index >= item_count_ || index >= streams_.size()) {
            return platform::E_INVALIDARG;
        }
        pmedium->pstm = streams_[index].get();
        // This reference belongs to the consumer, who gives it back with the medium; the object
        // keeps its own. Repeated requests for one index get the same stream, so they share its
        // position, and a second reader must seek to the start.
        pmedium->pstm->AddRef();
        return platform::S_OK;
    }
    return platform::E_UNEXPECTED;
}

HRESULT ClipboardDataObject::GetDataHere(const platform::FORMATETC *, platform::STGMEDIUM *) {
    return platform::E_NOTIMPL;
}

HRESULT ClipboardDataObject::QueryGetData(const platform::FORMATETC *pformatetc) {
    if (!pformatetc) {
        return platform::E_INVALIDARG;
    }
    // Uses the same match as GetData but asks the engine for nothing, so a consumer can probe
    // formats without causing a transfer.
    return find_format(*pformatetc) < 0 ? platform::DV_E_FORMATETC : platform::S_OK;
}

HRESULT ClipboardDataObject::GetCanonicalFormatEtc(const platform::FORMATETC *, platform::FORMATETC *out) {
    if (!out) {
        return platform::E_INVALIDARG;
    }
    out->ptd.reset();
    return platform::E_NOTIMPL;
}

HRESULT ClipboardDataObject::SetData(const platform::FORMATETC *, platform::STGMEDIUM *, bool) {
    return platform::E_NOTIMPL;
}

HRESULT ClipboardDataObject::EnumFormatEtc(uint32_t direction, platform::IEnumFORMATETC **ppenum) {
    if (!ppenum) {
        return platform::E_INVALIDARG;
    }
    if (direction != platform::DATADIR_GET) {
        return platform::E_NOTIMPL;
    }
    // Cut to the same bound find_format uses, so the formats listed are exactly those a request
    // can match.
    std::vector<platform::FORMATETC> offered(formats_.begin(),
                                             formats_.begin() + std::min<size_t>(format_count_, formats_.size()));
    *ppenum = new (std::nothrow) ClipboardEnumFormatEtc(offered);
    return *ppenum ? platform::S_OK : platform::E_OUTOFMEMORY;
}

HRESULT ClipboardDataObject::DAdvise(const platform::FORMATETC *, uint32_t, platform::IUnknown *, uint32_t *) {
    return platform::OLE_E_ADVISENOTSUPPORTED;
}
HRESULT ClipboardDataObject::DUnadvise(uint32_t) {
    return platform::OLE_E_ADVISENOTSUPPORTED;
}
HRESULT ClipboardDataObject::EnumDAdvise(platform::IUnknown **) {
    return platform::OLE_E_ADVISENOTSUPPORTED;
}

std::shared_ptr<ClipFileDataObject> make_clipboard_data_object(Clipboard &engine) {
    const uint32_t group = engine.desktop().registerFormat(platform::kFileGroupDescriptorW);
    const uint32_t contents = engine.desktop().registerFormat(platform::kFileContents);
    std::vector<platform::FORMATETC> formats{
        {group, std::nullopt, platform::DVASPECT_CONTENT, 0, platform::TYMED_HGLOBAL},
        {contents, std::nullopt, platform::DVASPECT_CONTENT, 0, platform::TYMED_ISTREAM}};
    std::vector<platform::STGMEDIUM> media(2);
    media[0].tymed = platform::TYMED_HGLOBAL;
    media[1].tymed = platform::TYMED_ISTREAM;
    // The count and the order of the two vectors belong together: entry 0 is the descriptor, entry
    // 1 the contents. The engine must already be owned by a shared_ptr, or weak_from_this gives an
    // empty pointer and GetData refuses each call with E_INVALIDARG.
    auto *object = new (std::nothrow) ClipboardDataObject(formats, media, 2, engine.weak_from_this());
    if (!object) {
        return nullptr;
    }
    return std::make_shared<ClipboardDataObjectHandle>(platform::ComPtr<ClipboardDataObject>::adopt(object));
}
