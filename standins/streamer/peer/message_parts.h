#pragma once

// A message serialised as the parts of its bytes, for a gathering write: the
// large bytes fields (a file block's 200 KB) stay where the message holds them
// and become parts of their own, everything else is written into memory the
// writer keeps between messages. The parts in order are exactly
// SerializeAsString()'s bytes, since protobuf's own serialiser writes them.
//
//   streamer_peer::MessageParts parts;
//   if (parts.serialize(message)) { writev(parts.views()) ... }   // while `message` lives, unchanged
//
// Threads: one writer per thread (the parts point into the writer and the message).

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace streamer_peer {

class MessageParts : private google::protobuf::io::ZeroCopyOutputStream {
public:
    MessageParts() = default;
    MessageParts(const MessageParts &) = delete;
    MessageParts &operator=(const MessageParts &) = delete;

    // False when the message is too large to serialise (2 GiB).
    bool serialize(const google::protobuf::MessageLite &message) {
        parts_.clear();
        used_ = 0;
        chunk_ = 0;
        bytes_ = 0;
        const size_t size = message.ByteSizeLong();
        if (size > INT_MAX) {
            return false;
        }
        bool failed = false;
        {
            google::protobuf::io::CodedOutputStream out(
                static_cast<google::protobuf::io::ZeroCopyOutputStream *>(this));
            out.EnableAliasing(true);
            message.SerializeWithCachedSizes(&out);
            failed = out.HadError();
        } // the stream hands back what it did not fill when it goes
        if (failed) {
            return false;
        }
        views_.clear();
        for (const Part &part : parts_) {
            if (part.size > 0) {
                views_.emplace_back(part.data, part.size);
            }
        }
        return true;
    }

    // The bytes of the last message serialised, in order.
    const std::vector<std::string_view> &views() const { return views_; }

private:
    struct Part {
        const char *data;
        size_t size;
    };

    bool Next(void **data, int *size) override {
        if (chunk_ < chunks_.size() && used_ == capacity(chunk_)) {
            ++chunk_;
            used_ = 0;
        }
        if (chunk_ == chunks_.size()) {
            chunks_.emplace_back(new char[capacity(chunk_)]);
            used_ = 0;
        }
        char *start = chunks_[chunk_].get() + used_;
        const size_t room = capacity(chunk_) - used_;
        parts_.push_back({start, room});
        used_ = capacity(chunk_);
        bytes_ += static_cast<int64_t>(room);
        *data = start;
        *size = static_cast<int>(room);
        return true;
    }

    // Only ever after Next: the last part is the writer's own.
    void BackUp(int count) override {
        Part &last = parts_.back();
        last.size -= static_cast<size_t>(count);
        used_ -= static_cast<size_t>(count);
        bytes_ -= count;
    }

    int64_t ByteCount() const override { return bytes_; }

    bool AllowsAliasing() const override { return true; }

    bool WriteAliasedRaw(const void *data, int size) override {
        parts_.push_back({static_cast<const char *>(data), static_cast<size_t>(size)});
        bytes_ += size;
        return true;
    }

    // Each chunk twice the one before, so that even a message of megabytes
    // that no field aliases stays within a handful of parts.
    static size_t capacity(size_t chunk) { return size_t(4096) << std::min<size_t>(chunk, 12); }

    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t chunk_ = 0; // the chunk being filled
    size_t used_ = 0;  // of that chunk, handed out
    int64_t bytes_ = 0;
    std::vector<Part> parts_;
    std::vector<std::string_view> views_;
};

} // namespace streamer_peer
