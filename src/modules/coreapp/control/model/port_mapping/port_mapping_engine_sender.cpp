#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"

#include "biz_common/port_mapping/port_mapping_frame_wire.h"

namespace port_mapping {

const std::string &encodeFrameMessage(uint64_t ruleId, uint64_t streamId, zq_pb::PortMappingFrame_FrameType type,
                                      std::string_view payload) {
    thread_local std::string bytes;
    writeFrameMessage(bytes, ruleId, streamId, type, payload);
    return bytes;
}

} // namespace port_mapping
