#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"

#include "main.pb.h"

#include <gtest/gtest.h>

namespace {

struct RecordingEngine {
    std::vector<std::pair<int32_t, std::string>> sent;
    bool sendPbData(int32_t handle, const std::string &bytes) {
        sent.emplace_back(handle, bytes);
        return true;
    }
};

TEST(EngineFrameSender, SendsOnlyTheFrameWithTheTunnelsHandle) {
    RecordingEngine engine;
    const port_mapping::FrameSender sender = port_mapping::makeEngineFrameSender(engine, 42);
    ASSERT_TRUE(sender(7, 3, zq_pb::PortMappingFrame::DATA, "abc"));
    ASSERT_TRUE(sender(7, 3, zq_pb::PortMappingFrame::FIN, ""));
    ASSERT_EQ(engine.sent.size(), 2u);

    zq_pb::Message data;
    ASSERT_TRUE(data.ParseFromString(engine.sent[0].second));
    EXPECT_EQ(engine.sent[0].first, 42);
    EXPECT_EQ(data.which_case(), zq_pb::Message::kPortMappingFrame);
    EXPECT_EQ(data.seq(), 0);
    EXPECT_EQ(data.timestamp(), 0);
    EXPECT_EQ(data.port_mapping_frame().session_id(), 0u);
    EXPECT_EQ(data.port_mapping_frame().rule_id(), 7u);
    EXPECT_EQ(data.port_mapping_frame().stream_id(), 3u);
    EXPECT_EQ(data.port_mapping_frame().type(), zq_pb::PortMappingFrame::DATA);
    EXPECT_EQ(data.port_mapping_frame().payload(), "abc");

    zq_pb::Message fin;
    ASSERT_TRUE(fin.ParseFromString(engine.sent[1].second));
    EXPECT_EQ(fin.port_mapping_frame().type(), zq_pb::PortMappingFrame::FIN);
    EXPECT_TRUE(fin.port_mapping_frame().payload().empty());
}

} // namespace
