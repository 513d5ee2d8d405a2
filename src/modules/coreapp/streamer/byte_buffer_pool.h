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
    ByteBufferPool(size_t maxBuffers, size_t maxBytesEach) : maxBuffers_(maxBuffers), maxBytesEach_(maxBytesEach) {}

    // An empty string with room for `size` bytes and not much more: thousands
    // of messages may wait for the window at once, each holding the memory it
    // was given, and what waits is bounded by that memory. A kept buffer is
    // used when it holds the message in about its size (an eighth more at
    // most); otherwise the oldest kept one is freed, so that the pool turns to
    // the sizes that come now, and the message gets roomFor(size).
    std::string take(size_t size);
    // Keeps `buffer`'s memory for a later take() while there is room and it is
    // neither held in the string itself nor larger than the limit; otherwise it is freed.
    void give(std::string &&buffer);

    // The room a new buffer gets: `size` rounded up to a sixty-fourth of the
    // power of two at or below it, so that a message a little larger than the
    // last of its channel still fits the buffer that came back from it, while
    // no message holds more than a sixty-fourth over its bytes. A size past
    // the limit gets just its own size.
    size_t roomFor(size_t size) const;

    size_t kept() const;

private:
    const size_t maxBuffers_;
    const size_t maxBytesEach_;
    mutable std::mutex mutex_;
    std::vector<std::string> free_;
};
