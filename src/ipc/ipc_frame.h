#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The unit that travels over the service pipe, in both directions:
// a 12-byte little-endian header followed by the payload.
#pragma pack(push, 1)
struct IpcFrameHeader {
    uint32_t magic;       // "mipc"
    uint32_t totalLength; // header included
    uint32_t reserved;    // written as 0, never read
};
#pragma pack(pop)
static_assert(sizeof(IpcFrameHeader) == 12, "the frame header is 12 bytes on the wire");

inline constexpr char kIpcMagic[] = "mipc";
inline constexpr uint32_t kIpcHeaderSize = sizeof(IpcFrameHeader);
inline constexpr uint32_t kIpcMaxFrameSize = 524288;
inline constexpr uint32_t kIpcMaxPayloadSize = kIpcMaxFrameSize - kIpcHeaderSize;

// The magic as the receiver compares it: the first four bytes read as one value.
uint32_t ipcMagicValue();

// Builds header + payload. False (frame untouched) when the frame would exceed
// kIpcMaxFrameSize.
bool encodeIpcFrame(const char *payload, uint32_t size, std::string *frame);

// The bytes of a channel's reads. Grows in 4 KiB steps, never shrinks.
class IpcRecvBuffer {
public:
    IpcRecvBuffer();
    IpcRecvBuffer(const IpcRecvBuffer &) = delete;
    IpcRecvBuffer &operator=(const IpcRecvBuffer &) = delete;

    uint32_t append(const char *bytes, uint32_t count);
    // Yields the next count bytes and moves past them; false when fewer remain.
    bool take(uint32_t count, const char **out);
    // Looks at the next count bytes without moving.
    bool peek(uint32_t count, const char **out) const;
    uint32_t size() const { return length_; }
    uint32_t remaining() const { return length_ - readPos_; }
    uint32_t readPos() const { return readPos_; }
    uint32_t capacity() const { return static_cast<uint32_t>(data_.size()); }
    // Zero-fills the block and forgets every byte.
    void clear();
    // Moves the bytes not yet taken to the front, so a frame that is still
    // arriving keeps its start while the taken ones are dropped.
    void compact();

private:
    std::vector<char> data_;
    uint32_t readPos_ = 0;
    uint32_t length_ = 0;
};

// Storage for large payloads, handed from a socket's worker to the owner's
// thread and back, so that the pages of a large frame are written once and
// then reused instead of being mapped afresh for every frame. Thread-safe.
class IpcPayloadPool {
public:
    // Payloads at least this large come from the pool.
    static constexpr uint32_t kMinPooled = 32 * 1024;

    explicit IpcPayloadPool(size_t maxKept) : maxKept_(maxKept) {}

    // A string of exactly size bytes; its content is unspecified.
    std::string take(uint32_t size);
    // Keeps the storage of a used payload for a later take (or frees it).
    void give(std::string &&payload);
    size_t kept() const;

private:
    size_t maxKept_;
    mutable std::mutex mutex_;
    std::vector<std::string> free_;
};

// Frames on their way from the sending thread to the socket's worker: a
// lock-free single-producer single-consumer ring of 1,024 slots.
class IpcSendRing {
public:
    static constexpr uint32_t kCapacity = 1024;

    IpcSendRing();
    IpcSendRing(const IpcSendRing &) = delete;
    IpcSendRing &operator=(const IpcSendRing &) = delete;

    // Producer. The caller tests isFull first. The slot keeps its storage, so
    // a ring in steady use copies frames without allocating.
    void push(const char *bytes, uint32_t count);
    // The same for a frame given in two parts (header and payload).
    void push(const char *first, uint32_t firstCount, const char *second, uint32_t secondCount);
    void push(std::string &&frame);
    // Consumer. The caller tests isEmpty first.
    std::string pop();
    // Consumer: hands the slot's bytes over by exchange (the slot gets *out's storage).
    void popInto(std::string *out);
    // Consumer: gives back the storage of a large frame once it is written,
    // for a later push. Large frames thus reuse a few blocks of storage, which
    // the ring's slots would otherwise each keep.
    void recycle(std::string &&frame);

    bool isFull() const;
    bool isEmpty() const;
    uint32_t capacity() const { return kCapacity; }
    uint32_t writeCount() const { return writeCount_.load(std::memory_order_acquire); }
    uint32_t readCount() const { return readCount_.load(std::memory_order_acquire); }

    // Test hook: starts both counters at value (the ring must be empty).
    void resetCountersForTest(uint32_t value);

private:
    std::vector<std::string> slots_;
    // Enough for a burst of large frames that the pipe cannot take at once.
    IpcPayloadPool spare_{16};
    std::atomic<uint32_t> writeCount_{0};
    std::atomic<uint32_t> readCount_{0};
};

// One piece of what a socket received, on its way from the worker to the owner.
struct IpcReceived {
    enum class Kind {
        Frame,  // bytes: the payload of one whole frame whose header passed the checks
        Header, // a frame header passed the checks; its payload is still arriving
        Raw,    // bytes: stream bytes that do not start with a valid header
    };
    Kind kind = Kind::Frame;
    std::string bytes;
};

// The worker's side of receiving. It chooses where each read lands so that a
// large payload is read straight into its own string, and cuts every whole
// frame out of the stream, so the owner's thread gets whole payloads without
// copying them again. Once a header fails the checks every later byte is
// passed on raw: the owner's decoder logs the reason and closes the link.
class IpcFrameCutter {
public:
    // Reads of small frames land in a staging block of this size.
    static constexpr uint32_t kStageSize = 64 * 1024;

    explicit IpcFrameCutter(IpcPayloadPool *pool = nullptr);
    IpcFrameCutter(const IpcFrameCutter &) = delete;
    IpcFrameCutter &operator=(const IpcFrameCutter &) = delete;

    // Where the next read goes and how many bytes it may take (never 0).
    char *readTarget(uint32_t *room);
    // count bytes arrived at the last read target; appends what is complete to out, in order.
    void commit(uint32_t count, std::vector<IpcReceived> *out);
    // Forgets everything of the current stream (a new connection).
    void reset();
    // Bytes held back because their frame is not complete yet.
    uint32_t pending() const;

private:
    IpcPayloadPool *pool_;
    std::unique_ptr<char[]> stage_;
    uint32_t begin_ = 0;
    uint32_t end_ = 0;
    std::string large_; // a payload that arrives over several reads
    uint32_t largeFilled_ = 0;
    bool inLarge_ = false;
    bool headerReported_ = false;
    bool broken_ = false;
};

// Cuts whole frames out of a stream: bytes of several reads are joined, every
// complete frame is delivered in order, and a frame still arriving waits for
// the next read. A header with a bad magic or a length outside
// 12..kIpcMaxFrameSize makes the link unusable: the buffer is cleared and the
// caller closes the link.
class IpcFrameDecoder {
public:
    enum class Result { Ok, BadFrame };

    // channelName prefixes the log lines ("IPCClientChannel", "IPCServerChannel").
    explicit IpcFrameDecoder(const char *channelName) : name_(channelName) {}

    // Appends one read and moves the payload of every whole frame to frames, in
    // order. *headerSeen becomes true when a header with a valid length was read.
    // The caller delivers the frames afterwards, so a delivery that closes the
    // channel never cuts into the decoding.
    Result onRecvData(const char *bytes, int count, bool *headerSeen, std::vector<std::string> *frames);
    void clear() { buffer_.clear(); }
    const IpcRecvBuffer &buffer() const { return buffer_; }

private:
    const char *name_;
    IpcRecvBuffer buffer_;
};
