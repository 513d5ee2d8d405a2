/*
 * Cuts a byte stream into payloads, builds frames, and provides the buffers that carry both
 * between a socket's worker and its owner. On the worker, IpcFrameCutter alternates readTarget and
 * commit: the first says where a read lands, the second turns the bytes into items for the owner.
 * Bytes it cannot cut go on raw to IpcFrameDecoder, which joins them in an IpcRecvBuffer and
 * reports the bad header. IpcSendRing carries outgoing frames the other way, with one thread
 * pushing and one popping. Large strings circulate through IpcPayloadPool in both directions.
 */
#include "ipc/ipc_frame.h"

#include <cstring>

#include "base/log/log_statement.h"

uint32_t ipcMagicValue() {
    uint32_t value = 0;
    // Copies four bytes and leaves out the terminator. The result is in host byte order, as is a
    // header field filled by memcpy, so the two compare directly.
    std::memcpy(&value, kIpcMagic, sizeof value);
    return value;
}

bool encodeIpcFrame(const char *payload, uint32_t size, std::string *frame) {
    // Checked before the addition below, so total cannot wrap: 524276 bytes give exactly 524288,
    // and one more is refused.
    if (size > kIpcMaxPayloadSize) {
        return false;
    }
    const uint32_t total = size + kIpcHeaderSize;
    IpcFrameHeader header{ipcMagicValue(), total, 0};
    // payload must not point into *frame, whose old content ends here.
    frame->clear();
    frame->reserve(total);
    frame->append(reinterpret_cast<const char *>(&header), kIpcHeaderSize);
    if (size > 0) {
        frame->append(payload, size);
    }
    return true;
}

IpcRecvBuffer::IpcRecvBuffer() : data_(8192, 0) {}

uint32_t IpcRecvBuffer::append(const char *bytes, uint32_t count) {
    const uint64_t needed = uint64_t(length_) + count;
    // Growth moves the block, so pointers handed out by peek or take are valid only until the next
    // append. With 8000 bytes held, 193 more need 8193, which gives a block of 8192 + 4096 =
    // 12288.
    if (capacity() < needed) {
        // The next multiple of 4 KiB strictly above what is needed.
        const uint64_t size = (needed & ~uint64_t(0xFFF)) + 4096;
        // The new block starts zeroed because clear wipes only the first length_ bytes and relies
        // on the rest being zero.
        std::vector<char> grown(size, 0);
        std::memcpy(grown.data(), data_.data(), length_);
        data_.swap(grown);
    }
    if (count > 0) {
        std::memcpy(data_.data() + length_, bytes, count);
    }
    length_ += count;
    return length_;
}

bool IpcRecvBuffer::peek(uint32_t count, const char **out) const {
    // Cannot wrap: readPos_ moves only in take, after this check, and so never passes length_.
    if (length_ - readPos_ < count) {
        return false;
    }
    *out = data_.data() + readPos_;
    return true;
}

bool IpcRecvBuffer::take(uint32_t count, const char **out) {
    if (!peek(count, out)) {
        return false;
    }
    readPos_ += count;
    return true;
}

void IpcRecvBuffer::clear() {
    // Only the used bytes can be non-zero; the rest of the block still is.
    std::memset(data_.data(), 0, length_);
    readPos_ = 0;
    length_ = 0;
}

void IpcRecvBuffer::compact() {
    if (readPos_ == 0) {
        return;
    }
    const uint32_t left = length_ - readPos_;
    if (left == 0) {
        // Everything was taken, so wiping is enough and nothing has to move.
        clear();
        return;
    }
    // Bytes past length are never read: only the kept ones move.
    std::memmove(data_.data(), data_.data() + readPos_, left);
    // Keep every byte past length zero, as clear relies on.
    std::memset(data_.data() + left, 0, length_ - left);
    readPos_ = 0;
    length_ = left;
}

IpcSendRing::IpcSendRing() : slots_(kCapacity) {}

void IpcSendRing::push(const char *bytes, uint32_t count) {
    // The slot is filled before the counter is raised with release order, so a consumer that sees
    // the new count also sees the bytes. The counters run freely and wrap at 2^32; 1024 divides
    // that, so the slot sequence continues unbroken across the wrap.
    slots_[writeCount_.load(std::memory_order_relaxed) % kCapacity].assign(bytes, count);
    writeCount_.fetch_add(1, std::memory_order_acq_rel);
}

void IpcSendRing::push(const char *first, uint32_t firstCount, const char *second, uint32_t secondCount) {
    std::string &slot = slots_[writeCount_.load(std::memory_order_relaxed) % kCapacity];
    const uint32_t total = firstCount + secondCount;
    // From 32 KiB up the frame is built in spare storage and swapped in, and the slot's former
    // storage is offered to the pool. Smaller frames reuse the storage of the slot itself.
    if (total >= IpcPayloadPool::kMinPooled) {
        std::string frame = spare_.take(total);
        std::memcpy(frame.data(), first, firstCount);
        std::memcpy(frame.data() + firstCount, second, secondCount);
        slot.swap(frame);
        spare_.give(std::move(frame));
    } else {
        slot.clear(); // nothing of the old bytes is copied when the storage has to grow
        slot.reserve(total);
        slot.append(first, firstCount);
        slot.append(second, secondCount);
    }
    writeCount_.fetch_add(1, std::memory_order_acq_rel);
}

void IpcSendRing::push(std::string &&frame) {
    slots_[writeCount_.load(std::memory_order_relaxed) % kCapacity] = std::move(frame);
    writeCount_.fetch_add(1, std::memory_order_acq_rel);
}

std::string IpcSendRing::pop() {
    // Copies the frame, so the slot keeps both bytes and storage; popInto avoids that copy.
    std::string frame = slots_[readCount_.load(std::memory_order_relaxed) % kCapacity];
    readCount_.fetch_add(1, std::memory_order_acq_rel);
    return frame;
}

void IpcSendRing::popInto(std::string *out) {
    // The slot is left with the old content of *out, which the next push replaces. The swap must
    // come before the count is raised, since that frees the slot for the producer.
    out->swap(slots_[readCount_.load(std::memory_order_relaxed) % kCapacity]);
    readCount_.fetch_add(1, std::memory_order_acq_rel);
}

void IpcSendRing::recycle(std::string &&frame) {
    spare_.give(std::move(frame));
}

bool IpcSendRing::isFull() const {
    // Unsigned subtraction stays right after a wrap: a write count of 5 and a read count of
    // 4294966277 differ by 1024, so the ring is full.
    return writeCount_.load(std::memory_order_relaxed) - readCount_.load(std::memory_order_acquire) == kCapacity;
}

bool IpcSendRing::isEmpty() const {
    return writeCount_.load(std::memory_order_acquire) == readCount_.load(std::memory_order_relaxed);
}

void IpcSendRing::resetCountersForTest(uint32_t value) {
    writeCount_.store(value);
    readCount_.store(value);
}

IpcFrameDecoder::Result IpcFrameDecoder::onRecvData(const char *bytes, int count, bool *headerSeen,
                                                    std::vector<std::string> *frames) {
    if (count > 0) {
        buffer_.append(bytes, static_cast<uint32_t>(count));
    }
    for (;;) {
        const char *at = nullptr;
        // Only a peek, so if the payload is incomplete the header stays in the buffer and is
        // checked again on the next call.
        if (!buffer_.peek(kIpcHeaderSize, &at)) {
            break; // the header is still arriving
        }
        IpcFrameHeader header;
        std::memcpy(&header, at, kIpcHeaderSize);
        if (header.magic != ipcMagicValue()) {
            const auto *m = reinterpret_cast<const unsigned char *>(at);
            // Logged before the clear, because m points into the buffer that clear fills with
            // zeros.
            logPrintfInfo("%s::onRecvData 2 %02X%02X%02X%02X", name_, m[0], m[1], m[2], m[3]);
            buffer_.clear();
            return Result::BadFrame;
        }
        // The lower bound keeps the subtraction for payloadSize from wrapping; a length of exactly
        // 12 is a valid frame with an empty payload.
        if (header.totalLength < kIpcHeaderSize || header.totalLength > kIpcMaxFrameSize) {
            logPrintfInfo("%s::onRecvData 3", name_);
            buffer_.clear();
            return Result::BadFrame;
        }
        if (headerSeen) {
            *headerSeen = true;
        }
        if (buffer_.remaining() < header.totalLength) {
            break; // the payload is still arriving
        }
        buffer_.take(kIpcHeaderSize, &at);
        const uint32_t payloadSize = header.totalLength - kIpcHeaderSize;
        const char *payload = nullptr;
        if (!buffer_.take(payloadSize, &payload)) {
            logPrintfInfo("%s::onRecvData 5", name_);
            buffer_.clear();
            return Result::BadFrame;
        }
        // Copied out, since the compact below moves or wipes the bytes that payload points to.
        frames->emplace_back(payload, payloadSize);
    }
    // Run once after the loop, so a read holding many small frames moves the leftover bytes a
    // single time.
    buffer_.compact();
    return Result::Ok;
}

std::string IpcPayloadPool::take(uint32_t size) {
    std::string payload;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The smallest kept string that is large enough, so a small payload
        // does not take the storage a large one needs.
        size_t best = free_.size();
        // best equal to free_.size() means nothing fits yet. With capacities 40000 and 600000
        // kept, a request for 33000 takes the first and one for 50000 the second. If none fits,
        // payload stays empty and the resize allocates, outside the lock.
        for (size_t i = 0; i < free_.size(); ++i) {
            if (free_[i].capacity() >= size && (best == free_.size() || free_[i].capacity() < free_[best].capacity())) {
                best = i;
            }
        }
        if (best != free_.size()) {
            payload.swap(free_[best]);
            free_.erase(free_.begin() + static_cast<long>(best));
        }
    }
    // Shrinking only moves the end; growing writes just the new tail once.
    payload.resize(size);
    return payload;
}

void IpcPayloadPool::give(std::string &&payload) {
    // Small strings would use up the maxKept_ places without ever serving a large payload. A
    // string that is refused stays with the caller, who frees it.
    if (payload.capacity() < kMinPooled) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < maxKept_) {
        free_.push_back(std::move(payload));
    }
}

size_t IpcPayloadPool::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

IpcFrameCutter::IpcFrameCutter(IpcPayloadPool *pool) : pool_(pool), stage_(new char[kStageSize]) {}

void IpcFrameCutter::reset() {
    begin_ = end_ = 0;
    // A payload cut off by the end of the stream still owns large storage, which is worth keeping
    // for the next connection.
    if (inLarge_ && pool_) {
        pool_->give(std::move(large_));
    }
    large_ = std::string();
    largeFilled_ = 0;
    inLarge_ = false;
    headerReported_ = false;
    broken_ = false;
}

uint32_t IpcFrameCutter::pending() const {
    // The header of a large payload was dropped when large_ was set up, so its 12 bytes are added
    // back.
    return inLarge_ ? largeFilled_ + kIpcHeaderSize : end_ - begin_;
}

// The pointer is good for one read, and the matching commit must come before the next call. The
// room is never 0: a frame left in the block has a payload below 32 KiB, so at most 32778 bytes
// wait there and at least 32758 are free.
char *IpcFrameCutter::readTarget(uint32_t *room) {
    if (inLarge_) {
        // Exactly the rest of the payload: the read ends on the frame's end.
        *room = static_cast<uint32_t>(large_.size()) - largeFilled_;
        return large_.data() + largeFilled_;
    }
    if (begin_ > 0) {
        // What is left here is the start of one frame that fits the block.
        std::memmove(stage_.get(), stage_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    *room = kStageSize - end_;
    return stage_.get() + end_;
}

void IpcFrameCutter::commit(uint32_t count, std::vector<IpcReceived> *out) {
    if (inLarge_) {
        largeFilled_ += count;
        // readTarget offered no more than the missing bytes, so the count meets the size exactly
        // and no byte of the next frame is in here.
        if (largeFilled_ == large_.size()) {
            out->push_back(IpcReceived{IpcReceived::Kind::Frame, std::move(large_)});
            large_ = std::string();
            largeFilled_ = 0;
            inLarge_ = false;
        }
        return;
    }
    end_ += count;
    // Once a header has failed, frame boundaries are unknown, so every read goes on uncut until
    // reset.
    if (broken_) {
        out->push_back(IpcReceived{IpcReceived::Kind::Raw, std::string(stage_.get() + begin_, end_ - begin_)});
        begin_ = end_ = 0;
        return;
    }
    while (end_ - begin_ >= kIpcHeaderSize) {
        IpcFrameHeader header;
        std::memcpy(&header, stage_.get() + begin_, kIpcHeaderSize);
        // The length is tested before it is used below. Frames cut earlier in this read are
        // already in out, so the owner gets them ahead of the raw bytes.
        if (header.magic != ipcMagicValue() || header.totalLength < kIpcHeaderSize ||
            header.totalLength > kIpcMaxFrameSize) {
            broken_ = true;
            out->push_back(IpcReceived{IpcReceived::Kind::Raw, std::string(stage_.get() + begin_, end_ - begin_)});
            begin_ = end_ = 0;
            return;
        }
        const uint32_t available = end_ - begin_;
        const uint32_t payloadSize = header.totalLength - kIpcHeaderSize;
        if (available >= header.totalLength) {
            const char *bytes = stage_.get() + begin_ + kIpcHeaderSize;
            if (pool_ && payloadSize >= IpcPayloadPool::kMinPooled) {
                std::string payload = pool_->take(payloadSize);
                std::memcpy(payload.data(), bytes, payloadSize);
                out->push_back(IpcReceived{IpcReceived::Kind::Frame, std::move(payload)});
            } else {
                out->push_back(IpcReceived{IpcReceived::Kind::Frame, std::string(bytes, payloadSize)});
            }
            headerReported_ = true;
            begin_ += header.totalLength;
            continue;
        }
        // Reported at most once per stream, and not at all if a whole frame came first, since that
        // frame already shows a valid header.
        if (!headerReported_) {
            headerReported_ = true;
            out->push_back(IpcReceived{IpcReceived::Kind::Header, std::string()});
        }
        if (payloadSize >= IpcPayloadPool::kMinPooled || header.totalLength > kStageSize) {
            // The rest of this payload is read straight into its own string.
            large_ = pool_ ? pool_->take(payloadSize) : std::string(payloadSize, '\0');
            // For a payload of 100000 bytes and a full first read of 65536, 65524 bytes are copied
            // here and the next read asks for the remaining 34476.
            largeFilled_ = available - kIpcHeaderSize;
            std::memcpy(large_.data(), stage_.get() + begin_ + kIpcHeaderSize, largeFilled_);
            inLarge_ = true;
            // All bytes in the block belonged to this unfinished frame, so it can be emptied.
            begin_ = end_ = 0;
            return;
        }
        break; // a small frame still arriving: the next read appends to the block
    }
    // With nothing left over, the next read gets the whole block.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}
