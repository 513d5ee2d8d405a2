#include "ipc/ipc_frame.h"

#include <cstring>

#include "base/log/log_statement.h"

uint32_t ipcMagicValue() {
    uint32_t value = 0;
    std::memcpy(&value, kIpcMagic, sizeof value);
    return value;
}

bool encodeIpcFrame(const char *payload, uint32_t size, std::string *frame) {
    if (size > kIpcMaxPayloadSize) {
        return false;
    }
    const uint32_t total = size + kIpcHeaderSize;
    IpcFrameHeader header{ipcMagicValue(), total, 0};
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
    if (capacity() < needed) {
        // The next multiple of 4 KiB strictly above what is needed.
        const uint64_t size = (needed & ~uint64_t(0xFFF)) + 4096;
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
        clear();
        return;
    }
    // Bytes past length are never read: only the kept ones move.
    std::memmove(data_.data(), data_.data() + readPos_, left);
    readPos_ = 0;
    length_ = left;
}

IpcSendRing::IpcSendRing() : slots_(kCapacity) {}

void IpcSendRing::push(const char *bytes, uint32_t count) {
    slots_[writeCount_.load(std::memory_order_relaxed) % kCapacity].assign(bytes, count);
    writeCount_.fetch_add(1, std::memory_order_acq_rel);
}

void IpcSendRing::push(std::string &&frame) {
    slots_[writeCount_.load(std::memory_order_relaxed) % kCapacity] = std::move(frame);
    writeCount_.fetch_add(1, std::memory_order_acq_rel);
}

std::string IpcSendRing::pop() {
    std::string frame = slots_[readCount_.load(std::memory_order_relaxed) % kCapacity];
    readCount_.fetch_add(1, std::memory_order_acq_rel);
    return frame;
}

void IpcSendRing::popInto(std::string *out) {
    out->swap(slots_[readCount_.load(std::memory_order_relaxed) % kCapacity]);
    readCount_.fetch_add(1, std::memory_order_acq_rel);
}

bool IpcSendRing::isFull() const {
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
        if (!buffer_.peek(kIpcHeaderSize, &at)) {
            break; // the header is still arriving
        }
        IpcFrameHeader header;
        std::memcpy(&header, at, kIpcHeaderSize);
        if (header.magic != ipcMagicValue()) {
            const auto *m = reinterpret_cast<const unsigned char *>(at);
            logPrintfInfo("%s::onRecvData 2 %02X%02X%02X%02X", name_, m[0], m[1], m[2], m[3]);
            buffer_.clear();
            return Result::BadFrame;
        }
        if (header.totalLength < kIpcHeaderSize || header.totalLength > kIpcMaxFrameSize) {
            logPrintfInfo("%s::onRecvData 3 totalLength: %u", name_, header.totalLength);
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
        frames->emplace_back(payload, payloadSize);
    }
    buffer_.compact();
    return Result::Ok;
}
