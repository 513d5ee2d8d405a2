#pragma once

// The tunnel's frames on the engine's protobuf channel.
//
//   auto tunnel = std::make_shared<PortMappingTunnel>(makeEngineFrameSender(wrapper_, handle));
//
// The sender holds only the engine wrapper and the handle the tunnel was made
// for, never the session: a tunnel being stopped on a clean-up thread may
// still send its last frames while the session is destroyed, and a weak flag
// tested on a rule's I/O thread could not keep the session alive meanwhile.
// The wrapper is process-wide and outlives every session. Any engine with
// `bool sendPbData(int32_t handle, std::string_view bytes)` will do; it must
// be done with the bytes when it returns.

#include "biz_common/port_mapping/port_mapping_rule_state.h"

namespace port_mapping {

// One frame as the peer reads it: a message with only its port-mapping frame
// set (no sequence number, session id 0, payload only when there is one).
// Encoded into the calling thread's own buffer, valid until that thread
// encodes its next frame: encoding into memory it has already used spares it
// allocations (and the fresh pages' faults) for the message each time.
const std::string &encodeFrameMessage(uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                                      std::string_view payload);

// The same message's bytes. A payload with room before it gets the bytes
// that precede it written there, and the message is the room's tail and the
// payload, where they lie: a rule's I/O thread sends a frame per read of up
// to 512 KiB, which is then not copied on its way to the engine. Any other
// payload is encoded as encodeFrameMessage does, with the same validity.
std::string_view frameMessageOf(uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                                const FramePayload &payload);

template <class Engine> FrameSender makeEngineFrameSender(Engine &engine, int32_t handle) {
    Engine *target = &engine;
    return [target, handle](uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                            const FramePayload &payload) {
        return target->sendPbData(handle, frameMessageOf(ruleId, streamId, type, payload));
    };
}

} // namespace port_mapping
