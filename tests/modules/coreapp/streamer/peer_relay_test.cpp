// A room whose signalling address names the stand-in peer is relayed to that
// process: its script answers the room login, the test picks further states,
// and what the program sends on the data channels lands in the peer's record.
#include <algorithm>
#include <mutex>

#include <Poco/Delegate.h>

#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "main.pb.h"
#include "streamer_fixture.h"
#include "support/stand_in_peer.h"

namespace quillon::test {
namespace {

struct Seen {
    std::mutex mutex;
    std::vector<std::string> items;
    void add(const std::string &item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(item);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
    void onRoom(const void *, RoomNotification &n) {
        add("room " + std::to_string(n.handle) + ":" + std::to_string(n.state));
    }
    void onPeer(const void *, PeerConnectionNotification &n) { add("peer " + std::to_string(n.state)); }
    void onChannel(const void *, DataChannelNotification &n) { add("channel " + n.channel_name); }
    void onControl(const void *, ConnectionData &n) {
        zq_pb::Message m;
        add(m.ParseFromString(n.data) && m.has_simple_action()
                ? "control action " + std::to_string(m.simple_action().action()) + " " + m.simple_action().args() +
                      " ff " + std::to_string(m.simple_action().feature_flag().ff_capture_setting())
                : "control " + n.data);
    }
    void onData2(const void *, ConnectionData &n) { add("data2 " + n.data); }
};

class PeerRelayTest : public StreamerFixture {
protected:
    void SetUp() override {
        StreamerFixture::SetUp();
        bind();
        wrapper->eventRoomState += Poco::delegate(&seen, &Seen::onRoom);
        wrapper->eventPeerState += Poco::delegate(&seen, &Seen::onPeer);
        wrapper->eventDataChannelOpened += Poco::delegate(&seen, &Seen::onChannel);
        wrapper->eventControlData += Poco::delegate(&seen, &Seen::onControl);
        wrapper->eventDataChannel2 += Poco::delegate(&seen, &Seen::onData2);
    }
    void TearDown() override {
        wrapper->eventRoomState -= Poco::delegate(&seen, &Seen::onRoom);
        wrapper->eventPeerState -= Poco::delegate(&seen, &Seen::onPeer);
        wrapper->eventDataChannelOpened -= Poco::delegate(&seen, &Seen::onChannel);
        wrapper->eventControlData -= Poco::delegate(&seen, &Seen::onControl);
        wrapper->eventDataChannel2 -= Poco::delegate(&seen, &Seen::onData2);
        StreamerFixture::TearDown();
    }

    int32_t login() {
        RoomResponse room;
        room.token = "tok";
        room.signalingList = {peer.signalingAddress()};
        return wrapper->loginRoom(room);
    }

    bool seenAll(std::vector<std::string> expected) {
        return pumpUntil([&] { return seen.get() == expected; }, 10000);
    }

    Seen seen;
    StandInPeerProcess peer;
};

TEST_F(PeerRelayTest, TheScriptAnswersTheLoginAndTheTestChoosesTheNextStates) {
    peer.setScript(QJsonObject{{"on", QJsonObject{{"login", QJsonArray{StandInPeerProcess::state("room_state", 1)}}}}});
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(login(), 1);
    ASSERT_TRUE(seenAll({"room 1:1"}));

    ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 2), StandInPeerProcess::state("peer_state", 5),
                          StandInPeerProcess::channel("CONTROL_DATA_CHANNEL"),
                          StandInPeerProcess::bytes("data2", std::string("a\0\nb", 4))}));
    // Data channel 2 arrives on worker thread 1, so it may overtake the GUI-thread events.
    ASSERT_TRUE(pumpUntil([&] { return seen.get().size() == 5; }));
    std::vector<std::string> items = seen.get();
    auto data2 = std::find(items.begin(), items.end(), std::string("data2 a\0\nb", 10));
    ASSERT_NE(data2, items.end()) << "bytes with a NUL and a line break arrive whole";
    items.erase(data2);
    EXPECT_EQ(items, (std::vector<std::string>{"room 1:1", "room 1:2", "peer 5", "channel CONTROL_DATA_CHANNEL"}));
    // A state for another handle travels with that handle.
    ASSERT_TRUE(peer.run({QJsonObject{{"cb", "room_state"}, {"state", 0}, {"handle", 9}}}));
    EXPECT_TRUE(pumpUntil([&] { return seen.get().size() == 6 && seen.get().back() == "room 9:0"; }));
}

TEST_F(PeerRelayTest, SentBytesAreRecordedAndAnEchoRequestIsAnsweredWithTheScriptsFlags) {
    peer.setScript(
        QJsonObject{{"echo", QJsonObject{{"answer", true}, {"feature_flag", QJsonObject{{"ff_capture_setting", 4}}}}}});
    ASSERT_TRUE(peer.start());
    const int32_t handle = login();
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 1; }));

    zq_pb::Message echo;
    echo.set_seq(-5);
    echo.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST);
    ASSERT_TRUE(wrapper->sendCustomData(handle, echo.SerializeAsString()));
    ASSERT_TRUE(wrapper->sendCustomData(handle, R"({"action":"kbd_press","key":65})"));
    ASSERT_TRUE(seenAll({R"(control action 1 { "seq" : -5 } ff 4)"}));

    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("send", 10).size() == 2; }));
    auto sends = peer.recorded("send", 10);
    EXPECT_EQ(sends[0].value("pb").toObject().value("seq").toString(), "-5");
    EXPECT_EQ(sends[1].value("json").toObject().value("key").toInt(), 65);

    wrapper->disconnect(handle);
    wrapper->exitRoom(handle);
    EXPECT_TRUE(pumpUntil([&] { return peer.recorded("exit").size() == 1; }));
    EXPECT_EQ(peer.recorded("disconnect").size(), 1u);
    EXPECT_FALSE(peer.run({StandInPeerProcess::state("room_state", 1)})) << "the room is gone";
}

TEST_F(PeerRelayTest, MalformedPeerLinesAreDroppedAndTheLinkGoesOn) {
    ASSERT_TRUE(peer.start());
    login();
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 1; }));
    ASSERT_TRUE(peer.run({QJsonObject{{"cb", "no_such"}}, QJsonObject{{"cb", "control_data"}, {"hex", "zz"}},
                          QJsonObject{{"cb", "frame_rect"}, {"rect", QJsonArray{1, 2}}},
                          StandInPeerProcess::state("peer_state", 3)}));
    EXPECT_TRUE(seenAll({"peer 3"}));
}

} // namespace
} // namespace quillon::test
