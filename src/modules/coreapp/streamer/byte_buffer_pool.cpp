#include "byte_buffer_pool.h"

#include <algorithm>

std::string ByteBufferPool::take(size_t size) {
    std::string buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (buffer.capacity() < size) {
        size_t room = size;
        if (size <= maxBytesEach_) {
            room = 1;
            while (room < size) {
                room *= 2;
            }
            if (room > kFineRoundingFrom) {
                // An eighth of the power of two below at a time: a frame just
                // past one (64 KiB of terminal output and its framing) would
                // otherwise hold twice its bytes while it waits.
                const size_t step = room / 16;
                room = (size + step - 1) / step * step;
            }
            room = std::min(room, maxBytesEach_);
        }
        buffer.reserve(room);
    }
    return buffer;
}

void ByteBufferPool::give(std::string &&buffer) {
    // A string that holds its bytes in itself has no memory worth keeping.
    if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > maxBytesEach_) {
        return;
    }
    buffer.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < maxBuffers_) {
        free_.push_back(std::move(buffer));
    }
}

size_t ByteBufferPool::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}
