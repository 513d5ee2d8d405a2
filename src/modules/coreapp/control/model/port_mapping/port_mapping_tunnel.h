#pragma once

// The controller's side of port mapping: each rule listens on 127.0.0.1, every
// accepted local connection becomes a stream that the peer opens towards the
// rule's target, and the bytes travel both ways as port-mapping frames.
//
//   port_mapping::PortMappingTunnel tunnel(sender);     // sender: frames to the peer
//   tunnel.eventRuleStatus += Poco::delegate(&owner, &Owner::onRuleStatus);
//   tunnel.startListen({{7, "127.0.0.1", 3389, 13389, 0}});
//   tunnel.onDataChannelMessage(message);               // frames from the peer
//   tunnel.invalidate();                                 // joins every rule's thread
//
// Threading: startListen and stopRule run on the owner's thread; each listening
// rule has its own I/O thread; frames from the peer may arrive on any thread.
// Status notifications are raised synchronously where they happen (the caller
// of startListen with the rules mutex held, the I/O thread for time-outs, the
// frame thread for refusals): a subscriber must not stop rules from inside one;
// it posts to its own thread instead. invalidate and the destructor join I/O
// threads, so they must not run on one.
//
// A stop returns within RuleTimings::stopSendWait (and a moment) whatever the
// transport does: the frames it could not hand over by then are dropped but
// the FINs of its streams, which the tunnel's one sending thread hands over
// once the transport takes frames again; the tunnel's end waits for that
// thread. A stopped rule leaves no thread and no read buffer behind.

#include "base/multitask/unique_basic_event.h"
#include "biz_common/port_mapping/frame_outbox.h"
#include "biz_common/port_mapping/port_mapping_rule_state.h"
#include "modules/coreapp/control/model/control_session_types.h"

#include <Poco/Net/ServerSocket.h>

#include <thread>

namespace zq_pb {
class Message;
}

namespace port_mapping {

class GuestRuleState : public RuleStateBase {
public:
    // `lane`: the tunnel's sending thread; without one the rule has its own.
    GuestRuleState(uint64_t ruleId, PortMappingRule rule, FrameSender sender, RuleTimings timings = {},
                   std::shared_ptr<OutboxSender> lane = nullptr);
    ~GuestRuleState() override;

    void start() override;
    void stop() override;
    using RuleStateBase::onFrame;
    void onFrame(const FrameView &frame) override;

    const PortMappingRule &rule() const { return rule_; }
    bool listening() const { return running_; }

    UniqueBasicEvent<RuleStatusNotify> eventStatus;

private:
    void fireStatus(int32_t status, int32_t code);
    void ioLoop();
    void acceptStream();
    void checkSynAckTimeout();
    void dropStreamWithFin(const StreamPtr &stream);
    void dropStreamsOverLimit();
    bool acceptPaused() const;
    void sendFinForEveryStream();

    PortMappingRule rule_;
    Poco::Net::ServerSocket listen_socket_;
    std::thread io_thread_;
    std::atomic<uint64_t> next_stream_id_{1};
    // Until then the listener is not watched (no descriptor was left); I/O thread only.
    int64_t accept_paused_until_ns_ = 0;
};

class PortMappingTunnel {
public:
    explicit PortMappingTunnel(FrameSender sender, RuleTimings timings = {});
    ~PortMappingTunnel();
    PortMappingTunnel(const PortMappingTunnel &) = delete;
    PortMappingTunnel &operator=(const PortMappingTunnel &) = delete;

    void startListen(const std::vector<PortMappingRule> &rules);
    void stopRule(uint64_t ruleId);
    void stopAllRules();
    void invalidate();
    bool isValid() const { return valid_; }

    // A message from the peer's data channel; anything but a port-mapping frame
    // is ignored.
    void onDataChannelMessage(const zq_pb::Message &message);
    void onFrame(const zq_pb::PortMappingFrame &frame) { onFrame(viewOf(frame)); }
    // A frame read without copying its payload, which is valid during the call only.
    void onFrame(const FrameView &frame);

    bool hasRule(uint64_t ruleId) const;
    size_t ruleCount() const;

    UniqueBasicEvent<RuleStatusNotify> eventRuleStatus;

private:
    void onRuleStatusFromState(RuleStatusNotify &notify);

    const FrameSender sender_;
    const RuleTimings timings_;
    // Sends every rule's frames; its end waits for a send the transport holds.
    // Declared before the rules, which hold it too.
    const std::shared_ptr<OutboxSender> lane_;
    std::atomic<bool> valid_{true};
    std::map<uint64_t, std::unique_ptr<GuestRuleState>> rules_;
    mutable std::mutex rules_mutex_;
};

} // namespace port_mapping
