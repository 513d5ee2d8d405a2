#pragma once

// The peer's clipboard messages on the pipe: a zq_pb::Message, serialised and
// Base64-encoded, as the "data" of command 19 (the peer's requests) or 20 (its
// responses); the program's own come as command 17.
//
// What the peer sends is the payload text itself, written once: the compact
// JSON object {"cmd":<n>,"data":"<Base64>","handle":0}, keys in that order,
// Base64 on one line with "=" padding. A large format goes out as hundreds of
// such blocks; built through a generic JSON object each took more time than the
// program spent on it, on the same machine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <QJsonObject>

#include "clipboard.pb.h"
#include "main.pb.h"

namespace clip_wire {

// The payload text of one message of the peer.
using Payload = std::string;

Payload request(int64_t id, const zq_pb::ClipboardRequest &clip);
Payload response(int64_t id, const zq_pb::ClipboardResponse &clip);
// The request that carries one block of a format, its bytes taken from where
// they lie.
Payload dataBlock(int64_t id, const std::string &key, int32_t blockId, std::string_view bytes);
// The payload of command cmd carrying these serialised bytes.
Payload carry(int cmd, std::string_view serialised);

// What the peer sends, in order: one message, or the blocks of a format, each
// made when the sender takes it, so that a large format is never all in memory
// as messages at once.
class Outgoing {
public:
    // One message (implicit: it is what nearly everything sends).
    Outgoing(Payload payload) : single_(std::move(payload)), count_(1) {}
    // The blocks of bytes, blockSize each (the last one shorter), numbered from
    // 1 under key, with request ids from firstId up.
    static Outgoing blocks(std::shared_ptr<const std::string> bytes, std::string key, int64_t firstId,
                           size_t blockSize);

    bool done() const { return next_ == count_; }
    size_t remaining() const { return count_ - next_; }
    // The next message; only while !done().
    Payload take();

private:
    Outgoing() = default;

    Payload single_;
    std::shared_ptr<const std::string> bytes_;
    std::string key_;
    int64_t firstId_ = 0;
    size_t blockSize_ = 0;
    size_t next_ = 0;
    size_t count_ = 0;
};

// False when "data" is not a serialised message.
bool parse(const QJsonObject &command, zq_pb::Message *message);
QString base64(const std::string &bytes);

} // namespace clip_wire
