#pragma once

#include <cstdint>
#include <shared_mutex>

#include "feature_flag.pb.h"

namespace common {

// The capability levels of one remote-control connection: this program's own,
// fixed at construction, and the ones the peer announced (all 0 until then).
// A level is the highest variant of a capability a side implements; a user
// compares the peer's level with the variant it needs.
class FeatureHelper {
public:
    FeatureHelper();

    // The target becomes a copy of this program's levels.
    void get_local_feature(zq_pb::FeatureFlag *target) const;
    // The peer's levels become a copy of the announcement; a field the peer did not send reads 0.
    void set_peer_feature(const zq_pb::FeatureFlag &peer);
    void clear_peer_feature();

    int32_t peer_capture_setting() const;
    int32_t peer_simple_action() const;
    int32_t peer_system_metrics() const;
    int32_t peer_private_screen() const;
    int32_t peer_file_transfer_ftp() const;
    int32_t peer_file_transfer_ftp2() const;
    int32_t peer_clipboard() const;
    int32_t peer_qos_stat() const;
    int32_t peer_zorb_control() const;
    int32_t peer_virtual_mouse_device() const;

private:
    zq_pb::FeatureFlag m_local;
    // Readers on the session's threads share it; a new announcement takes it
    // exclusively, so no reader sees a half-copied message.
    mutable std::shared_mutex m_peerLock;
    zq_pb::FeatureFlag m_peer;
};

} // namespace common
