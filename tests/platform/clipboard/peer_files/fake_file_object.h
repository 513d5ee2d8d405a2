#pragma once

// The peer's offer as the clipboard engine puts it on the desktop: a data
// object with a descriptor list and a stream per item, recording the thread of
// every call and every range read, and able to stall like a silent peer.
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/agile_object.h"
#include "platform/clipboard/peer_files/data_object_files.h"
#include "platform/clipboard/peer_files/owned_range_stream.h"
#include "platform/com_object.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"

namespace quillon::test {

// What the fake object saw: every call's thread, and every range read.
struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    std::atomic<int> streamsAsked{0};
    // A stalled peer: Read blocks until released.
    std::mutex stallMutex;
    std::condition_variable stallCv;
    bool stalled = false;
    void note(uint64_t offset = 0, uint32_t size = 0, bool read = false) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (read) {
            reads.push_back({offset, size});
        }
    }
    void waitWhileStalled() {
        std::unique_lock<std::mutex> lock(stallMutex);
        stallCv.wait(lock, [&] { return !stalled; });
    }
    void setStalled(bool on) {
        std::lock_guard<std::mutex> lock(stallMutex);
        stalled = on;
        stallCv.notify_all();
    }
};

class FakeStream : public platform::ComObject<platform::IStream> {
public:
    FakeStream(std::string bytes, std::shared_ptr<Seen> seen)
        : FakeStream(std::make_shared<const std::string>(std::move(bytes)), std::move(seen)) {}
    // A clone shares its origin's bytes, as the engine's clones share the
    // peer's file: cloning costs no copy of the whole file.
    FakeStream(std::shared_ptr<const std::string> bytes, std::shared_ptr<Seen> seen)
        : content_(std::move(bytes)), seen_(std::move(seen)) {}
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<platform::IStream>(this, iid, out, platform::IID_IStream);
    }
    platform::HRESULT Read(void *pv, uint32_t cb, uint32_t *read) override {
        seen_->note(position_, cb, true);
        seen_->waitWhileStalled();
        const size_t n = position_ < bytes_.size() ? std::min<size_t>(cb, bytes_.size() - position_) : 0;
        std::memcpy(pv, bytes_.data() + position_, n);
        position_ += n;
        *read = static_cast<uint32_t>(n);
        return n ? platform::S_OK : platform::S_FALSE;
    }
    platform::HRESULT Write(const void *, uint32_t, uint32_t *) override { return platform::E_NOTIMPL; }
    platform::HRESULT Seek(int64_t move, uint32_t origin, uint64_t *) override {
        seen_->note();
        if (origin != platform::STREAM_SEEK_SET || static_cast<uint64_t>(move) >= bytes_.size()) {
            return platform::E_FAIL;
        }
        position_ = static_cast<uint64_t>(move);
        return platform::S_OK;
    }
    platform::HRESULT SetSize(uint64_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT CopyTo(platform::IStream *, uint64_t, uint64_t *, uint64_t *) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT Commit(uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT Revert() override { return platform::E_NOTIMPL; }
    platform::HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT Stat(platform::STATSTG *, uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT Clone(platform::IStream **) override { return platform::E_NOTIMPL; }

protected:
    const std::shared_ptr<const std::string> content_;
    const std::string &bytes_ = *content_;
    std::shared_ptr<Seen> seen_;
    uint64_t position_ = 0;
};

// A stream any thread may read, each reader through a clone of its own, as the
// engine's streams are: the mount reads it on its read jobs.
class FakeAgileStream : public FakeStream {
public:
    using FakeStream::FakeStream;
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        if (iid == platform::IID_IAgileObject) {
            *out = static_cast<platform::IUnknown *>(this);
            AddRef();
            return platform::S_OK;
        }
        return FakeStream::QueryInterface(iid, out);
    }
    platform::HRESULT Clone(platform::IStream **out) override {
        *out = new FakeAgileStream(content_, seen_);
        return platform::S_OK;
    }
};

// A stream that hands over buffers of its own, as the engine's streams do, in
// parts of at most part bytes (a peer's answers may be short); failing once
// failAt is reached.
class FakeOwnedStream : public FakeStream, public platform::OwnedRangeStream {
public:
    FakeOwnedStream(std::string bytes, std::shared_ptr<Seen> seen, size_t part, uint64_t failAt)
        : FakeStream(std::move(bytes), std::move(seen)), part_(part), failAt_(failAt) {}
    platform::HRESULT Read(void *, uint32_t, uint32_t *) override {
        ADD_FAILURE() << "a stream with buffers of its own was read through a buffer of the reader's";
        return platform::E_FAIL;
    }
    platform::HRESULT ReadOwned(uint32_t cb, std::string &bytes) override {
        seen_->note(position_, cb, true);
        if (position_ >= failAt_) {
            return platform::E_FAIL;
        }
        const size_t n = position_ < bytes_.size() ? std::min<size_t>({cb, part_, bytes_.size() - position_}) : 0;
        bytes.assign(bytes_, position_, n);
        position_ += n;
        return n ? platform::S_OK : platform::S_FALSE;
    }

private:
    const size_t part_;
    const uint64_t failAt_;
};

// The formats of an offer, walked one at a time as the host's clipboard walks them.
class FakeFormats : public platform::ComObject<platform::IEnumFORMATETC> {
public:
    explicit FakeFormats(std::vector<platform::FORMATETC> formats) : formats_(std::move(formats)) {}
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<platform::IEnumFORMATETC>(this, iid, out, platform::IID_IEnumFORMATETC);
    }
    platform::HRESULT Next(uint32_t celt, platform::FORMATETC *rgelt, uint32_t *fetched) override {
        uint32_t n = 0;
        for (; n < celt && next_ < formats_.size(); ++n) {
            rgelt[n] = formats_[next_++];
        }
        if (fetched) {
            *fetched = n;
        }
        return n == celt ? platform::S_OK : platform::S_FALSE;
    }
    platform::HRESULT Skip(uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT Reset() override {
        next_ = 0;
        return platform::S_OK;
    }
    platform::HRESULT Clone(platform::IEnumFORMATETC **) override { return platform::E_NOTIMPL; }

private:
    std::vector<platform::FORMATETC> formats_;
    size_t next_ = 0;
};

// The peer's offer as a data object: a descriptor list and a stream per item.
class FakeFiles : public platform::ComObject<platform::IDataObject> {
public:
    FakeFiles(std::vector<platform::FILEDESCRIPTORW> list, std::map<int32_t, std::string> contents,
              std::shared_ptr<Seen> seen, platform::FileGroupFormats formats)
        : list_(std::move(list)), contents_(std::move(contents)), seen_(std::move(seen)), formats_(formats) {}
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<platform::IDataObject>(this, iid, out, platform::IID_IDataObject);
    }
    platform::HRESULT GetData(const platform::FORMATETC *format, platform::STGMEDIUM *medium) override {
        seen_->note();
        if (format->cfFormat == formats_.descriptors && (format->tymed & platform::TYMED_HGLOBAL)) {
            medium->tymed = platform::TYMED_HGLOBAL;
            medium->hGlobal = platform::encodeFileGroupDescriptor(list_);
            return platform::S_OK;
        }
        if (format->cfFormat == formats_.contents && contents_.count(format->lindex)) {
            ++seen_->streamsAsked;
            medium->tymed = platform::TYMED_ISTREAM;
            if (ownedPart) {
                medium->pstm = new FakeOwnedStream(contents_[format->lindex], seen_, ownedPart, ownedFailAt);
            } else if (agile) {
                medium->pstm = new FakeAgileStream(contents_[format->lindex], seen_);
            } else {
                medium->pstm = new FakeStream(contents_[format->lindex], seen_);
            }
            return platform::S_OK;
        }
        return platform::DV_E_FORMATETC;
    }
    // Above 0: the streams hand over buffers of their own, in parts of at most that.
    size_t ownedPart = 0;
    uint64_t ownedFailAt = UINT64_MAX;
    // The streams are agile and clone.
    bool agile = false;

    platform::HRESULT GetDataHere(const platform::FORMATETC *, platform::STGMEDIUM *) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT QueryGetData(const platform::FORMATETC *format) override {
        if (!format) {
            return platform::E_INVALIDARG;
        }
        for (const platform::FORMATETC &offered : offered()) {
            if (offered.cfFormat == format->cfFormat && (offered.tymed & format->tymed) != 0) {
                return platform::S_OK;
            }
        }
        return platform::DV_E_FORMATETC;
    }
    platform::HRESULT GetCanonicalFormatEtc(const platform::FORMATETC *, platform::FORMATETC *) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT SetData(const platform::FORMATETC *, platform::STGMEDIUM *, bool) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT EnumFormatEtc(uint32_t, platform::IEnumFORMATETC **out) override {
        *out = new FakeFormats(offered());
        return platform::S_OK;
    }
    platform::HRESULT DAdvise(const platform::FORMATETC *, uint32_t, platform::IUnknown *, uint32_t *) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT DUnadvise(uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT EnumDAdvise(platform::IUnknown **) override { return platform::E_NOTIMPL; }

private:
    // As the engine's own object offers them: the list as a block, the contents as streams.
    std::vector<platform::FORMATETC> offered() const {
        return {{formats_.descriptors, std::nullopt, platform::DVASPECT_CONTENT, -1, platform::TYMED_HGLOBAL},
                {formats_.contents, std::nullopt, platform::DVASPECT_CONTENT, -1, platform::TYMED_ISTREAM}};
    }

    std::vector<platform::FILEDESCRIPTORW> list_;
    std::map<int32_t, std::string> contents_;
    std::shared_ptr<Seen> seen_;
    platform::FileGroupFormats formats_;
};
} // namespace quillon::test
