/*
 * Hands out empty strings with reserved memory and takes used ones back, so that messages of
 * similar size reuse blocks. The free list is the shared state, guarded by one mutex, and
 * allocation happens outside it.
 */
#include "byte_buffer_pool.h"

#include <algorithm>

namespace {

// Past the string's own room: what a small message may hold beyond its bytes.
constexpr size_t kGrain = 16;
constexpr size_t kSmallSlack = 64;

// For size 4096 the slack is max(512, 64) = 512: a capacity of 4608 passes, 4609 does not.
bool holdsAboutItsSize(size_t capacity, size_t size) {
    return capacity >= size && capacity - size <= std::max(size / 8, kSmallSlack);
}

} // namespace

size_t ByteBufferPool::roomFor(size_t size) const {
    if (size <= std::string().capacity() || size > maxBytesEach_) {
        return size;
    }
    // Size 1000 gives below = 512 and step = max(8, 16) = 16, so the room is 1008.
    size_t below = 1;
    while (below <= size / 2) {
        below *= 2;
    }
    const size_t step = std::max(below / 64, kGrain);
    return std::min((size + step - 1) / step * step, maxBytesEach_);
}

std::string ByteBufferPool::take(size_t size) {
    std::string buffer;
    // Declared outside the locked block, so the evicted buffer's memory is freed after the mutex
    // is released.
    std::string dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->capacity() >= size && (best == free_.end() || it->capacity() < best->capacity())) {
                best = it;
            }
        }
        if (best != free_.end() && holdsAboutItsSize(best->capacity(), size)) {
            buffer = std::move(*best);
            free_.erase(best);
            return buffer;
        }
        if (!free_.empty()) {
            dropped = std::move(free_.front());
            free_.erase(free_.begin());
        }
    }
    buffer.reserve(roomFor(size));
    return buffer;
}

void ByteBufferPool::give(std::string &&buffer) {
    // A string that holds its bytes in itself has no memory worth keeping.
    if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > maxBytesEach_) {
        return;
    }
    // clear() keeps the capacity, which is what the pool is after.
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
