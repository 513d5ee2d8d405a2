#pragma once

// The bytes of a zq_pb::Message whose one field is its port-mapping frame,
// written straight from the frame's values. The generated code would first copy
// a DATA payload into the frame and then copy the frame into the bytes: two
// passes over up to 512 KiB for every frame, on the thread that reads the
// stream. Here the payload is copied once.
//
//   std::string bytes;
//   port_mapping::writeFrameMessage(bytes, ruleId, streamId, zq_pb::PortMappingFrame::DATA, payload);
//
// The bytes are the ones the generated code writes for the same message: its
// fields in number order, those at their zero value left out (proto3), and the
// frame present even when it is empty. onlyFrameOf reads the frame back out of
// such a message without copying its payload. Header-only and free of generated code,
// so that a process which must not carry the message descriptors can use it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace port_mapping {

namespace frame_wire {

constexpr uint32_t kMessageFrameField = 27;
constexpr uint32_t kRuleIdField = 2;
constexpr uint32_t kStreamIdField = 3;
constexpr uint32_t kTypeField = 4;
constexpr uint32_t kPayloadField = 5;
constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;

inline size_t varintSize(uint64_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

inline void putVarint(std::string &out, uint64_t value) {
    char bytes[10];
    size_t n = 0;
    while (value >= 0x80) {
        bytes[n++] = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<char>(value);
    out.append(bytes, n);
}

constexpr uint64_t key(uint32_t field, uint32_t wireType) {
    return (uint64_t(field) << 3) | wireType;
}

// A varint field at its zero value is not written.
inline size_t varintFieldSize(uint32_t field, uint64_t value) {
    return value == 0 ? 0 : varintSize(key(field, kVarint)) + varintSize(value);
}

inline void putVarintField(std::string &out, uint32_t field, uint64_t value) {
    if (value != 0) {
        putVarint(out, key(field, kVarint));
        putVarint(out, value);
    }
}

} // namespace frame_wire

// Replaces `out` with the message's bytes; `out` keeps its memory from one
// frame to the next. `type` is the frame type's number (an enum is written as
// a sign-extended 64-bit varint).
inline void writeFrameMessage(std::string &out, uint64_t ruleId, uint64_t streamId, int32_t type,
                              std::string_view payload) {
    using namespace frame_wire;
    const uint64_t typeValue = static_cast<uint64_t>(static_cast<int64_t>(type));
    const size_t payloadFieldSize = payload.empty() ? 0
                                                    : varintSize(key(kPayloadField, kLengthDelimited)) +
                                                          varintSize(payload.size()) + payload.size();
    const size_t frameSize = varintFieldSize(kRuleIdField, ruleId) + varintFieldSize(kStreamIdField, streamId) +
                             varintFieldSize(kTypeField, typeValue) + payloadFieldSize;
    out.clear();
    out.reserve(varintSize(key(kMessageFrameField, kLengthDelimited)) + varintSize(frameSize) + frameSize);
    putVarint(out, key(kMessageFrameField, kLengthDelimited));
    putVarint(out, frameSize);
    putVarintField(out, kRuleIdField, ruleId);
    putVarintField(out, kStreamIdField, streamId);
    putVarintField(out, kTypeField, typeValue);
    if (!payload.empty()) {
        putVarint(out, key(kPayloadField, kLengthDelimited));
        putVarint(out, payload.size());
        out.append(payload.data(), payload.size());
    }
}

// The frame's own bytes when `message` holds nothing but one port-mapping
// frame written plainly (its key in two bytes, the frame filling the rest):
// what writeFrameMessage writes and what a peer sends for a tunnel frame.
// Parsing them as a frame gives the frame the whole message holds. Anything
// else gives nullopt and is left to the parse of the whole message.
inline std::optional<std::string_view> onlyFrameOf(std::string_view message) {
    using namespace frame_wire;
    constexpr unsigned char kKey[2] = {0xDA, 0x01}; // field 27, length-delimited
    static_assert(key(kMessageFrameField, kLengthDelimited) == (0x5A | (0x01 << 7)), "the key's two bytes");
    if (message.size() < 3 || static_cast<unsigned char>(message[0]) != kKey[0] ||
        static_cast<unsigned char>(message[1]) != kKey[1]) {
        return std::nullopt;
    }
    uint64_t length = 0;
    size_t at = 2;
    for (int shift = 0;; shift += 7) {
        if (at == message.size() || shift > 63) {
            return std::nullopt;
        }
        const auto byte = static_cast<unsigned char>(message[at++]);
        length |= uint64_t(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    if (length != message.size() - at) {
        return std::nullopt;
    }
    return message.substr(at);
}

} // namespace port_mapping
