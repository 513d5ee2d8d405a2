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
// such a message without copying its payload.

#include "main.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace port_mapping {

// Replaces `out` with the message's bytes; `out` keeps its memory from one
// frame to the next. `type` is the frame type's number. Everything before the
// payload is at most a few dozen bytes and is written by protobuf's own
// writers; only the payload is copied.
inline void writeFrameMessage(std::string &out, uint64_t ruleId, uint64_t streamId, int32_t type,
                              std::string_view payload) {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    using Frame = zq_pb::PortMappingFrame;
    // proto3 leaves a field at its zero value out.
    const size_t ruleSize = ruleId == 0 ? 0 : 1 + WireFormatLite::UInt64Size(ruleId);
    const size_t streamSize = streamId == 0 ? 0 : 1 + WireFormatLite::UInt64Size(streamId);
    const size_t typeSize = type == 0 ? 0 : 1 + WireFormatLite::EnumSize(type);
    const size_t payloadSize = payload.empty() ? 0 : 1 + WireFormatLite::LengthDelimitedSize(payload.size());
    const size_t frameSize = ruleSize + streamSize + typeSize + payloadSize;

    uint8_t head[64];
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
    if (!payload.empty()) {
        at = WireFormatLite::WriteTagToArray(Frame::kPayloadFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at);
        at = CodedOutputStream::WriteVarint64ToArray(payload.size(), at);
    }
    const size_t headSize = static_cast<size_t>(at - head);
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

} // namespace port_mapping
