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

#include "zq_wire_reader.h"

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
// frame: what writeFrameMessage writes and what a peer sends for a tunnel
// frame. The key and length are read as the generated parser reads them, so
// the frame's bytes are those the parse of the whole message takes as its
// frame; read them with readFrame(bytes, frame, kFrameInMessageDepth).
// Anything else gives nullopt and is left to the parse of the whole message.
inline std::optional<std::string_view> onlyFrameOf(std::string_view message) {
    using google::protobuf::internal::WireFormatLite;
    zq_proto::WireFields fields(message, zq_proto::kWireDepth);
    uint32_t tag = 0;
    std::string_view frame;
    if (fields.atEnd() || !fields.readTag(tag) ||
        tag != WireFormatLite::MakeTag(zq_pb::Message::kPortMappingFrameFieldNumber,
                                       WireFormatLite::WIRETYPE_LENGTH_DELIMITED) ||
        !fields.readBytes(frame) || !fields.atEnd() || !fields.ok()) {
        return std::nullopt;
    }
    return frame;
}

// The nesting budget left inside a frame that a message embeds.
inline constexpr int kFrameInMessageDepth = zq_proto::kWireDepth - 1;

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
// wire type skipped, the type kept whatever its number; and it refuses what
// the generated parser refuses (see zq_wire_reader.h). `depth` is the nesting
// budget where the bytes lie: kFrameInMessageDepth for a frame a message
// embeds. A refused frame leaves `out` alone.
inline bool readFrame(std::string_view bytes, FrameView &out, int depth = zq_proto::kWireDepth) {
    using google::protobuf::internal::WireFormatLite;
    using Frame = zq_pb::PortMappingFrame;
    constexpr auto kVarint = WireFormatLite::WIRETYPE_VARINT;
    zq_proto::WireFields fields(bytes, depth);
    FrameView frame;
    while (!fields.atEnd()) {
        uint32_t tag = 0;
        if (!fields.readTag(tag)) {
            return false;
        }
        uint64_t value = 0;
        if (tag == WireFormatLite::MakeTag(Frame::kSessionIdFieldNumber, kVarint)) {
            if (!fields.readVarint(value)) {
                return false;
            }
        } else if (tag == WireFormatLite::MakeTag(Frame::kRuleIdFieldNumber, kVarint)) {
            if (!fields.readVarint(frame.rule_id)) {
                return false;
            }
        } else if (tag == WireFormatLite::MakeTag(Frame::kStreamIdFieldNumber, kVarint)) {
            if (!fields.readVarint(frame.stream_id)) {
                return false;
            }
        } else if (tag == WireFormatLite::MakeTag(Frame::kTypeFieldNumber, kVarint)) {
            if (!fields.readVarint(value)) {
                return false;
            }
            // An open enumeration: every 32-bit value is kept, as the generated code keeps it.
            frame.type = static_cast<Frame::FrameType>(static_cast<int32_t>(value));
        } else if (tag ==
                   WireFormatLite::MakeTag(Frame::kPayloadFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            if (!fields.readBytes(frame.payload)) {
                return false;
            }
        } else if (!fields.skipField(tag)) {
            return false;
        }
    }
    if (!fields.ok()) {
        return false;
    }
    out = frame;
    return true;
}

} // namespace port_mapping
