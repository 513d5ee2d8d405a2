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
// frame present even when it is empty. writeFrameHead writes them up to the
// payload, for a sender that writes the payload from where it lies.
// onlyFrameOf reads the frame back out of such a message and readFrame reads
// the frame's fields, neither copying its payload.

#include "main.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace port_mapping {

// The most bytes a message has before its frame's payload.
inline constexpr size_t kMaxFrameHeadBytes = 64;

// Writes the message's bytes up to its frame's payload, which follows them,
// into `head`; returns their count. `type` is the frame type's number. They
// are at most a few dozen bytes, written by protobuf's own writers.
inline size_t writeFrameHead(uint8_t (&head)[kMaxFrameHeadBytes], uint64_t ruleId, uint64_t streamId, int32_t type,
                             size_t payloadSize) {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    using Frame = zq_pb::PortMappingFrame;
    // proto3 leaves a field at its zero value out.
    const size_t ruleSize = ruleId == 0 ? 0 : 1 + WireFormatLite::UInt64Size(ruleId);
    const size_t streamSize = streamId == 0 ? 0 : 1 + WireFormatLite::UInt64Size(streamId);
    const size_t typeSize = type == 0 ? 0 : 1 + WireFormatLite::EnumSize(type);
    const size_t payloadFieldSize = payloadSize == 0 ? 0 : 1 + WireFormatLite::LengthDelimitedSize(payloadSize);
    const size_t frameSize = ruleSize + streamSize + typeSize + payloadFieldSize;

    uint8_t *at = WireFormatLite::WriteTagToArray(zq_pb::Message::kPortMappingFrameFieldNumber,
                                                  WireFormatLite::WIRETYPE_LENGTH_DELIMITED, head);
    at = CodedOutputStream::WriteVarint64ToArray(frameSize, at);
    if (ruleId != 0) {
        at = WireFormatLite::WriteUInt64ToArray(Frame::kRuleIdFieldNumber, ruleId, at);
    }
    if (streamId != 0) {
        at = WireFormatLite::WriteUInt64ToArray(Frame::kStreamIdFieldNumber, streamId, at);
    }
    if (type != 0) {
        at = WireFormatLite::WriteEnumToArray(Frame::kTypeFieldNumber, type, at);
    }
    if (payloadSize != 0) {
        at = WireFormatLite::WriteTagToArray(Frame::kPayloadFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at);
        at = CodedOutputStream::WriteVarint64ToArray(payloadSize, at);
    }
    return static_cast<size_t>(at - head);
}

// Replaces `out` with the message's bytes; `out` keeps its memory from one
// frame to the next. Only the payload is copied.
inline void writeFrameMessage(std::string &out, uint64_t ruleId, uint64_t streamId, int32_t type,
                              std::string_view payload) {
    uint8_t head[kMaxFrameHeadBytes];
    const size_t headSize = writeFrameHead(head, ruleId, streamId, type, payload.size());
    out.clear();
    out.reserve(headSize + payload.size());
    out.append(reinterpret_cast<const char *>(head), headSize);
    out.append(payload.data(), payload.size());
}

// The frame's own bytes when `message` holds nothing but one port-mapping
// frame written plainly (its key in two bytes, the frame filling the rest):
// what writeFrameMessage writes and what a peer sends for a tunnel frame.
// Parsing them as a frame gives the frame the whole message holds. Anything
// else gives nullopt and is left to the parse of the whole message.
inline std::optional<std::string_view> onlyFrameOf(std::string_view message) {
    using google::protobuf::internal::WireFormatLite;
    if (message.size() > static_cast<size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t *>(message.data()),
                                              static_cast<int>(message.size()));
    // Key and length in full: a 32-bit read drops the high bits of a longer
    // varint, and a length of 2^32 + n would pass for n.
    uint64_t key = 0;
    uint64_t length = 0;
    if (!in.ReadVarint64(&key) ||
        key != WireFormatLite::MakeTag(zq_pb::Message::kPortMappingFrameFieldNumber,
                                       WireFormatLite::WIRETYPE_LENGTH_DELIMITED) ||
        !in.ReadVarint64(&length)) {
        return std::nullopt;
    }
    const auto at = static_cast<size_t>(in.CurrentPosition());
    if (length != message.size() - at) {
        return std::nullopt;
    }
    return message.substr(at);
}

// A frame's values, its payload pointing into the bytes it was read from (or
// into the message it was taken from) and valid as long as they are.
struct FrameView {
    uint64_t rule_id = 0;
    uint64_t stream_id = 0;
    zq_pb::PortMappingFrame_FrameType type = zq_pb::PortMappingFrame::SYN;
    std::string_view payload;
};

inline FrameView viewOf(const zq_pb::PortMappingFrame &frame) {
    return FrameView{frame.rule_id(), frame.stream_id(), frame.type(), frame.payload()};
}

// Reads a frame's bytes as the generated parser does, without copying the
// payload (up to 512 KiB a frame): fields in any order, the last of a repeated
// field winning, unknown fields (groups included) and known numbers of another
// wire type skipped, the type kept whatever its number. False for what the
// generated parser refuses: a cut varint, tag or field, field number 0, a
// group's end outside a group, wire types 6 and 7.
inline bool readFrame(std::string_view bytes, FrameView &out) {
    using google::protobuf::internal::WireFormatLite;
    using Frame = zq_pb::PortMappingFrame;
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t *>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    FrameView frame;
    while (!in.ExpectAtEnd()) {
        const uint32_t tag = in.ReadTag();
        const int number = WireFormatLite::GetTagFieldNumber(tag);
        const WireFormatLite::WireType wireType = WireFormatLite::GetTagWireType(tag);
        if (number == 0 || wireType == WireFormatLite::WIRETYPE_END_GROUP) {
            return false; // also a tag that could not be read
        }
        if (wireType == WireFormatLite::WIRETYPE_VARINT && number >= Frame::kSessionIdFieldNumber &&
            number <= Frame::kTypeFieldNumber) {
            uint64_t value = 0;
            if (!in.ReadVarint64(&value)) {
                return false;
            }
            if (number == Frame::kRuleIdFieldNumber) {
                frame.rule_id = value;
            } else if (number == Frame::kStreamIdFieldNumber) {
                frame.stream_id = value;
            } else if (number == Frame::kTypeFieldNumber) {
                // An open enumeration: every 32-bit value is kept, as the generated code keeps it.
                frame.type = static_cast<Frame::FrameType>(static_cast<int32_t>(value));
            }
            continue;
        }
        if (wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED && number == Frame::kPayloadFieldNumber) {
            // In full: a 32-bit read drops the high bits of a longer length.
            uint64_t length = 0;
            if (!in.ReadVarint64(&length)) {
                return false;
            }
            const auto at = static_cast<size_t>(in.CurrentPosition());
            if (length > bytes.size() - at || !in.Skip(static_cast<int>(length))) {
                return false;
            }
            frame.payload = bytes.substr(at, length);
            continue;
        }
        if (!WireFormatLite::SkipField(&in, tag)) {
            return false;
        }
    }
    out = frame;
    return true;
}

} // namespace port_mapping
