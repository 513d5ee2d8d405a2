/*
 * Exercises FeatureHelper, which holds the levels this side announces and those last received from
 * the peer. The tests pass a helper its own announcement as if a peer had sent it, then check that
 * a new message or a clear affects the peer side alone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/utils/feature_flag_helper.h"
#include "support/log_capture.h"

namespace {

using common::FeatureHelper;

// The order here is the order of the expected lists below; clipboard, for example, is the seventh
// value.
std::vector<int32_t> peerLevels(const FeatureHelper &helper) {
    return {helper.peer_capture_setting(),     helper.peer_simple_action(),     helper.peer_system_metrics(),
            helper.peer_private_screen(),      helper.peer_file_transfer_ftp(), helper.peer_file_transfer_ftp2(),
            helper.peer_clipboard(),           helper.peer_qos_stat(),          helper.peer_zorb_control(),
            helper.peer_virtual_mouse_device()};
}

// Comparing serialized bytes covers field numbers and unexpected extra fields as well as values.
std::string localBytes(const FeatureHelper &helper) {
    zq_pb::FeatureFlag local;
    local.set_ff_qos_stat(99); // overwritten, not merged
    helper.get_local_feature(&local);
    return local.SerializeAsString();
}

const std::string
    kAnnouncedBytes("\x08\x06\x10\x03\x18\x03\x20\x02\x28\x01\x30\x02\x38\x02\x40\x03\x48\x01\x50\x01\x58\x01", 22);

TEST(FeatureHelper, FreshHelperAnnouncesItsLevelsAndKnowsNoPeer) {
    FeatureHelper helper;
    EXPECT_EQ(localBytes(helper), kAnnouncedBytes);
    EXPECT_EQ(peerLevels(helper), std::vector<int32_t>(10, 0));
}

TEST(FeatureHelper, EachAnnouncementReplacesThePeerLevels) {
    FeatureHelper helper;
    zq_pb::FeatureFlag full;
    helper.get_local_feature(&full);
    quillon::test::LogCapture log;
    helper.set_peer_feature(full);
    EXPECT_EQ(peerLevels(helper), (std::vector<int32_t>{6, 3, 3, 2, 2, 2, 3, 1, 1, 1}));
    EXPECT_TRUE(log.has("info", "[set_peer_feature]")) << log.text();

    zq_pb::FeatureFlag clipboardOnly;
    clipboardOnly.set_ff_clipboard(2);
    helper.set_peer_feature(clipboardOnly);
    // A field absent from the new message reads as 0, so none of the earlier levels may survive.
    EXPECT_EQ(peerLevels(helper), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));

    // Levels beyond what this build names, and negative ones, are kept as they came.
    zq_pb::FeatureFlag odd;
    odd.set_ff_capture_setting(7);
    odd.set_ff_file_transfer_ftp2(-1);
    helper.set_peer_feature(odd);
    EXPECT_EQ(helper.peer_capture_setting(), 7);
    EXPECT_EQ(helper.peer_file_transfer_ftp2(), -1);
}

TEST(FeatureHelper, ClearForgetsThePeerOnly) {
    FeatureHelper helper;
    zq_pb::FeatureFlag peer;
    helper.get_local_feature(&peer);
    helper.set_peer_feature(peer);
    helper.clear_peer_feature();
    EXPECT_EQ(peerLevels(helper), std::vector<int32_t>(10, 0));
    // Clearing must leave the announced levels as they were.
    EXPECT_EQ(localBytes(helper), kAnnouncedBytes);
}

} // namespace
