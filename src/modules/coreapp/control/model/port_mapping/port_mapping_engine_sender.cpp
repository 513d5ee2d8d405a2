#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"

#include "main.pb.h"

namespace port_mapping {

std::string encodeFrameMessage(uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                               const std::string &payload) {
    zq_pb::Message message;
    zq_pb::PortMappingFrame *frame = message.mutable_port_mapping_frame();
    frame->set_rule_id(ruleId);
    frame->set_stream_id(streamId);
    frame->set_type(type);
    if (!payload.empty()) {
        frame->set_payload(payload);
    }
    return message.SerializeAsString();
}

} // namespace port_mapping
