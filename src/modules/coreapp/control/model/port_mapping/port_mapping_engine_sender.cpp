/*
 * Frames a payload for sending by writing the head directly in front of it when the room there
 * suffices, and otherwise by encoding the whole message into a per-thread buffer.
 */
#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"

#include "biz_common/port_mapping/port_mapping_frame_wire.h"

#include <cstring>

namespace port_mapping {

const std::string &encodeFrameMessage(uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                                      std::string_view payload) {
    thread_local std::string bytes;
    writeFrameMessage(bytes, ruleId, streamId, type, payload);
    return bytes;
}

std::string_view frameMessageOf(uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                                const FramePayload &payload) {
    uint8_t head[kMaxFrameHeadBytes];
    // Tested against the largest head, because the actual size is known only once the head is
    // written.
    if (payload.roomBefore() < sizeof(head)) {
        return encodeFrameMessage(ruleId, streamId, type, payload);
    }
    const size_t headSize = writeFrameHead(head, ruleId, streamId, type, payload.size());
    // The head is right-aligned so that it ends where the payload begins: with 64 bytes of room
    // and a 20-byte head, it starts at offset 44.
    char *start = payload.room() + payload.roomBefore() - headSize;
    std::memcpy(start, head, headSize);
    // The view owns nothing, so the payload's memory must outlive its use.
    return std::string_view(start, headSize + payload.size());
}

} // namespace port_mapping
