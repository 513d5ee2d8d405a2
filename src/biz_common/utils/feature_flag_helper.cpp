/*
 * Holds two sets of feature levels: the local one, filled in by the constructor, and the peer's,
 * which is replaced or cleared as a whole. The peer's set is written under an exclusive lock and
 * read one level at a time under a shared lock, so readers do not block each other.
 */
#include "biz_common/utils/feature_flag_helper.h"

#include <mutex>

#include "base/log/log.h"

namespace common {

FeatureHelper::FeatureHelper() {
    // Each level is the highest enumerator of its capability.
    m_local.set_ff_capture_setting(zq_pb::FF_CAPTURE_SETTING_HDR);
    m_local.set_ff_simple_action(zq_pb::FF_SIMPLE_ACTION_STOP_STREAMING);
    m_local.set_ff_system_metrics(zq_pb::FF_SYSTEM_METRICS_SETTING_PRIVATE_SCREEN);
    m_local.set_ff_private_screen(zq_pb::FF_PRIVATE_SCREEN_ENHANCED_PRIVACY);
    m_local.set_ff_update_acquire(zq_pb::FF_UPDATE_ACQUIRE_INIT_VERION);
    m_local.set_ff_file_transfer_ftp(zq_pb::FF_FILE_TRANSFER_FTP_LIST_COMPRESS);
    m_local.set_ff_file_transfer_ftp2(zq_pb::FF_FILE_TRANSFER_FTP2_SPEEDY);
    m_local.set_ff_clipboard(zq_pb::FF_CLIPBOARD_SUPPORT_TEXT_CHANGE);
    m_local.set_ff_qos_stat(zq_pb::FF_QOS_STAT_INIT_VERION);
    m_local.set_ff_zorb_control(zq_pb::FF_ZORB_CONTROL_INIT_VERION);
    m_local.set_ff_virtual_mouse_device(zq_pb::FF_VIRTUAL_MOUSE_DEVICE_INIT_VERION);
}

// Overwrites whatever the target held; a null target is ignored.
void FeatureHelper::get_local_feature(zq_pb::FeatureFlag *target) const {
    if (target) {
        target->CopyFrom(m_local);
    }
}

void FeatureHelper::set_peer_feature(const zq_pb::FeatureFlag &peer) {
    LOG_INFO(LogModule::Global);
    std::unique_lock<std::shared_mutex> lock(m_peerLock);
    // Replaces rather than merges: a level the new message leaves unset falls back to its default
    // instead of keeping the previous peer's value.
    m_peer.CopyFrom(peer);
}

// Afterwards the getters return the fields' defaults until the next set_peer_feature().
void FeatureHelper::clear_peer_feature() {
    std::unique_lock<std::shared_mutex> lock(m_peerLock);
    m_peer.Clear();
}

// The name is pasted into both the method and the field, so clipboard gives peer_clipboard()
// reading ff_clipboard(). The lock covers one read: two getters called in a row may see different
// peers' levels.
#define QUILLON_PEER_GETTER(name)                                                                                      \
    int32_t FeatureHelper::peer_##name() const {                                                                       \
        std::shared_lock<std::shared_mutex> lock(m_peerLock);                                                          \
        return m_peer.ff_##name();                                                                                     \
    }

QUILLON_PEER_GETTER(capture_setting)
QUILLON_PEER_GETTER(simple_action)
QUILLON_PEER_GETTER(system_metrics)
QUILLON_PEER_GETTER(private_screen)
QUILLON_PEER_GETTER(file_transfer_ftp)
QUILLON_PEER_GETTER(file_transfer_ftp2)
QUILLON_PEER_GETTER(clipboard)
QUILLON_PEER_GETTER(qos_stat)
QUILLON_PEER_GETTER(zorb_control)
QUILLON_PEER_GETTER(virtual_mouse_device)

#undef QUILLON_PEER_GETTER

} // namespace common
