#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// A few byte buffers kept for the next message of a data channel. A file-channel
// message may be half a megabyte; a fresh block of that size comes from the
// system and is faulted in page by page on every message, which costs more than
// copying the bytes into memory that is already there. Bounded in count and in
// the size of what it keeps, so a burst of large messages does not stay resident.
class ByteBufferPool {
public:
    static constexpr size_t kFineRoundingFrom = 64u << 10;

    ByteBufferPool(size_t maxBuffers, size_t maxBytesEach) : maxBuffers_(maxBuffers), maxBytesEach_(maxBytesEach) {}

    // An empty string with room for `size` bytes, in the memory of a kept
    // buffer when there is one. A buffer that must grow for it (or a new one)
    // is given room for the next power of two, up to the limit: messages of a
    // channel differ in size, and a buffer that came back from a smaller one
    // would otherwise be outgrown into fresh memory on the next larger one.
    // Past kFineRoundingFrom the room grows by an eighth of the power of two
    // below instead, so that a large message holds at most an eighth more
    // than its bytes: thousands of them may wait for the window at once.
    std::string take(size_t size = 0);
    // Keeps `buffer`'s memory for a later take() while there is room and it is
    // neither held in the string itself nor larger than the limit; otherwise it is freed.
    void give(std::string &&buffer);

    size_t kept() const;

private:
    const size_t maxBuffers_;
    const size_t maxBytesEach_;
    mutable std::mutex mutex_;
    std::vector<std::string> free_;
};
