#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"

#include "main.pb.h"

namespace port_mapping {

namespace {
void fill(zq_pb::PortMappingFrame &frame, uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
          std::string_view payload) {
    frame.set_rule_id(ruleId);
    frame.set_stream_id(streamId);
    frame.set_type(type);
    if (payload.empty()) {
        frame.clear_payload();
    } else {
        frame.set_payload(payload.data(), payload.size());
    }
}
} // namespace

const std::string &encodeFrameMessage(uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                                      std::string_view payload) {
    // Only the frame is ever set, so the message keeps the same frame object
    // and the frame its payload's storage from one call to the next; clearing
    // a payload keeps its storage too.
    thread_local zq_pb::Message message;
    thread_local std::string bytes;
    fill(*message.mutable_port_mapping_frame(), ruleId, streamId, type, payload);
    message.SerializeToString(&bytes);
    return bytes;
}

} // namespace port_mapping
