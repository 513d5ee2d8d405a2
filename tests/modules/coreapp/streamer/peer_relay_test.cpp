// A room whose signalling address names the stand-in peer is relayed to that
// process: its script answers the room login, the test picks further states,
// and what the program sends on the data channels lands in the peer's record.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <Poco/Delegate.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "main.pb.h"
#include "platform/sysroot.h"
#include "standins/streamer/peer_wire.h"
#include "streamer_fixture.h"
#include "support/stand_in_peer.h"

namespace quillon::test {
namespace {

// Turns the room, peer, channel, control and data2 events into short texts kept in one
// arrival-order list, so a test can compare a whole run with a list of strings. Data channel 2 is
// delivered on worker thread 1 while the test pumps and reads on the GUI thread, so the list is
// touched only under the mutex. Readers get a copy and may compare, sort or erase from it without
// holding the lock.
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
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        items.clear();
    }
    void onRoom(const void *, RoomNotification &n) {
        add("room " + std::to_string(n.handle) + ":" + std::to_string(n.state));
    }
    void onPeer(const void *, PeerConnectionNotification &n) { add("peer " + std::to_string(n.state)); }
    void onChannel(const void *, DataChannelNotification &n) { add("channel " + n.channel_name); }
    void onControl(const void *, ConnectionData &n) {
        zq_pb::Message m;
        // A control message that parses and carries a simple action is shown by its fields, such
        // as `control action 1 { "seq" : -5 } ff 4`; anything else is shown as its raw bytes. The
        // parse comes first in the condition, so the fields are read only from a message that
        // parsed.
        add(m.ParseFromString(n.data) && m.has_simple_action()
                ? "control action " + std::to_string(m.simple_action().action()) + " " + m.simple_action().args() +
                      " ff " + std::to_string(m.simple_action().feature_flag().ff_capture_setting())
                : "control " + n.data);
    }
    void onData2(const void *, ConnectionData &n) { add("data2 " + n.data); }
};

// Port-mapping frames the peer sent on the file channel, as "stream type payload".
struct TunnelFrames {
    // Filled on worker thread 1 and read from the test's thread, hence the lock. It is a list
    // apart from Seen, so tunnel frames never disturb the exact comparisons made there.
    std::mutex mutex;
    std::vector<std::string> items;
    void onData3(const void *, ConnectionData &n) {
        zq_pb::Message m;
        // Bytes that do not parse, or that hold another kind of message, are skipped without a
        // note, so a test sees tunnel frames only.
        if (m.ParseFromString(n.data) && m.has_port_mapping_frame()) {
            const zq_pb::PortMappingFrame &f = m.port_mapping_frame();
            std::lock_guard<std::mutex> lock(mutex);
            // The space before the payload is written even when the payload is empty: a FIN
            // without one on stream 1 becomes "1 FIN " with a trailing space, and expected lists
            // must spell it that way.
            items.push_back(std::to_string(f.stream_id()) + " " + zq_pb::PortMappingFrame_FrameType_Name(f.type()) +
                            " " + f.payload());
        }
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};

class PeerRelayTest : public StreamerFixture {
protected:
    // The base setup goes first because the subscriptions below go through the wrapper. A handler
    // added here needs its matching removal in TearDown.
    void SetUp() override {
        StreamerFixture::SetUp();
        bind();
        wrapper->eventRoomState += Poco::delegate(&seen, &Seen::onRoom);
        wrapper->eventPeerState += Poco::delegate(&seen, &Seen::onPeer);
        wrapper->eventDataChannelOpened += Poco::delegate(&seen, &Seen::onChannel);
        wrapper->eventControlData += Poco::delegate(&seen, &Seen::onControl);
        wrapper->eventDataChannel2 += Poco::delegate(&seen, &Seen::onData2);
        wrapper->eventDataChannel3 += Poco::delegate(&tunnel, &TunnelFrames::onData3);
    }
    // The delegates point at seen and tunnel, which are destroyed before the base class part of
    // the fixture. They are taken off while the wrapper can still be reached, which is why the
    // base teardown comes last.
    void TearDown() override {
        wrapper->eventRoomState -= Poco::delegate(&seen, &Seen::onRoom);
        wrapper->eventPeerState -= Poco::delegate(&seen, &Seen::onPeer);
        wrapper->eventDataChannelOpened -= Poco::delegate(&seen, &Seen::onChannel);
        wrapper->eventControlData -= Poco::delegate(&seen, &Seen::onControl);
        wrapper->eventDataChannel2 -= Poco::delegate(&seen, &Seen::onData2);
        wrapper->eventDataChannel3 -= Poco::delegate(&tunnel, &TunnelFrames::onData3);
        StreamerFixture::TearDown();
    }

    int32_t login() {
        RoomResponse room;
        room.token = "tok";
        room.signalingList = {peer.signalingAddress()};
        return wrapper->loginRoom(room);
    }

    bool seenAll(std::vector<std::string> expected) {
        // The whole list must match, so an extra, missing or reordered item keeps this false until
        // the wait runs out. It returns at the first match, so an event arriving later goes
        // unnoticed; a test that must rule one out has to pump further itself.
        return pumpUntil([&] { return seen.get() == expected; }, 10000);
    }
    // The same, in any order (the data channels arrive on worker thread 1).
    bool seenInAnyOrder(std::vector<std::string> expected) {
        // Both sides are sorted and compared whole, so duplicates still count. Only the copy from
        // get() is sorted; seen keeps its arrival order.
        std::sort(expected.begin(), expected.end());
        return pumpUntil(
            [&] {
                auto items = seen.get();
                std::sort(items.begin(), items.end());
                return items == expected;
            },
            10000);
    }

    Seen seen;
    TunnelFrames tunnel;
    StandInPeerProcess peer;
};

TEST_F(PeerRelayTest, TheScriptAnswersTheLoginAndTheTestChoosesTheNextStates) {
    // The script sends just room state 1 in answer to the login; every later state in this test
    // comes from an explicit peer.run().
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
    // The length is given because the text holds a NUL: 6 characters of "data2 " and 4 payload
    // bytes make 10. Without it the string would end at the NUL.
    auto data2 = std::find(items.begin(), items.end(), std::string("data2 a\0\nb", 10));
    ASSERT_NE(data2, items.end()) << "bytes with a NUL and a line break arrive whole";
    // With the worker's item taken out, the four left all came through the GUI thread, so their
    // order among themselves can be checked exactly.
    items.erase(data2);
    EXPECT_EQ(items, (std::vector<std::string>{"room 1:1", "room 1:2", "peer 5", "channel CONTROL_DATA_CHANNEL"}));
    // A state for another handle travels with that handle.
    ASSERT_TRUE(peer.run({QJsonObject{{"cb", "room_state"}, {"state", 0}, {"handle", 9}}}));
    // The size is tested first so that back() is read only once the sixth item is there. Handle 9
    // was never returned by a login, which shows the handle comes from the peer's line and not
    // from the room.
    EXPECT_TRUE(pumpUntil([&] { return seen.get().size() == 6 && seen.get().back() == "room 9:0"; }));
}

TEST_F(PeerRelayTest, SentBytesAreRecordedAndAnEchoRequestIsAnsweredWithTheScriptsFlags) {
    peer.setScript(
        QJsonObject{{"echo", QJsonObject{{"answer", true}, {"feature_flag", QJsonObject{{"ff_capture_setting", 4}}}}}});
    ASSERT_TRUE(peer.start());
    const int32_t handle = login();
    // The record is written by another process, so it is polled while events are pumped rather
    // than read once.
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 1; }));

    zq_pb::Message echo;
    echo.set_seq(-5);
    echo.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST);
    ASSERT_TRUE(wrapper->sendCustomData(handle, echo.SerializeAsString()));
    // This payload is JSON text and not a protobuf message. The record keeps the two apart: the
    // echo is read back below under "pb", this one under "json".
    ASSERT_TRUE(wrapper->sendCustomData(handle, R"({"action":"kbd_press","key":65})"));
    ASSERT_TRUE(seenAll({R"(control action 1 { "seq" : -5 } ff 4)"}));

    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("send", 10).size() == 2; }));
    auto sends = peer.recorded("send", 10);
    // The sequence number is read as a string because protobuf's JSON form writes 64-bit integers
    // as strings; toInt() would give 0 here.
    EXPECT_EQ(sends[0].value("pb").toObject().value("seq").toString(), "-5");
    EXPECT_EQ(sends[1].value("json").toObject().value("key").toInt(), 65);

    wrapper->disconnect(handle);
    wrapper->exitRoom(handle);
    EXPECT_TRUE(pumpUntil([&] { return peer.recorded("exit").size() == 1; }));
    // No wait is needed: the disconnect was sent before the exit, and the exit is already in the
    // record.
    EXPECT_EQ(peer.recorded("disconnect").size(), 1u);
    EXPECT_FALSE(peer.run({StandInPeerProcess::state("room_state", 1)})) << "the room is gone";
}

TEST_F(PeerRelayTest, MalformedPeerLinesAreDroppedAndTheLinkGoesOn) {
    ASSERT_TRUE(peer.start());
    login();
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 1; }));
    // The three bad lines go first and a valid state last. Once "peer 3" has arrived the bad ones
    // have been handled, and the exact comparison below shows that the control data with the bad
    // hex text raised no event.
    ASSERT_TRUE(peer.run({QJsonObject{{"cb", "no_such"}}, QJsonObject{{"cb", "control_data"}, {"hex", "zz"}},
                          QJsonObject{{"cb", "frame_rect"}, {"rect", QJsonArray{1, 2}}},
                          StandInPeerProcess::state("peer_state", 3)}));
    EXPECT_TRUE(seenAll({"peer 3"}));
}

// The program's tunnel frames on the pb channel reach the device's end of the
// tunnel, which answers on the file channel; frames no program should send are
// dropped or refused there, and the open stream goes on.
TEST_F(PeerRelayTest, TheDeviceEndOfATunnelChecksEveryFrameFromTheProgram) {
    using Frame = zq_pb::PortMappingFrame;
    peer.setScript(QJsonObject{{"port_mapping", QJsonObject{{"syn_ack", "connect"}}}});
    ASSERT_TRUE(peer.start());
    const int32_t handle = login();
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 1; }));
    // Port 0 lets the system pick a free port; the SYN body below is built from the port actually
    // bound.
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string syn =
        R"({"target_host":"127.0.0.1","target_port":)" + std::to_string(target.address().port()) + R"(,"version":1})";
    // Sends one frame under rule 5. The engine is expected to accept even the malformed ones,
    // since the checks under test are made at the peer's end of the tunnel.
    auto send = [&](uint64_t stream, Frame::FrameType type, const std::string &payload) {
        zq_pb::Message m;
        Frame *f = m.mutable_port_mapping_frame();
        f->set_rule_id(5);
        f->set_stream_id(stream);
        f->set_type(type);
        f->set_payload(payload);
        EXPECT_TRUE(wrapper->sendPbData(handle, m.SerializeAsString()));
    };

    send(1, Frame::SYN, syn);
    ASSERT_TRUE(pumpUntil(
        [&] { return tunnel.get() == std::vector<std::string>{R"(1 SYN_ACK {"ok":true,"version":1})"}; }, 10000));
    // Polling first turns a connection that never comes into a failed assertion after 10 seconds;
    // acceptConnection() alone would block the test. The receive timeout set below bounds the
    // later read in the same way.
    ASSERT_TRUE(target.poll(Poco::Timespan(10, 0), Poco::Net::Socket::SELECT_READ));
    Poco::Net::StreamSocket atTarget = target.acceptConnection();
    atTarget.setReceiveTimeout(Poco::Timespan(5, 0));

    struct Case {
        uint64_t stream;
        Frame::FrameType type;
        std::string payload;
        std::string note;
    };
    // Stream 1 is the one opened above and stream 9 is never opened. Each refused SYN has a stream
    // id of its own (2, 3, 4, 6), so its answer can be told apart below. The sizes in the notes
    // come from the payloads: 512 * 1024 + 1 is 524289 bytes, and 5000 spaces with "{}" are 5002.
    const std::vector<Case> cases = {
        {0, Frame::DATA, "x", "dropped: stream id 0"},
        {9, Frame::DATA, "x", "dropped: DATA for unknown stream"},
        {1, Frame::DATA, "", "dropped: DATA of 0 bytes"},
        {1, Frame::DATA, std::string(512 * 1024 + 1, 'd'), "dropped: DATA of 524289 bytes"},
        {9, Frame::FIN, "", "dropped: FIN for unknown stream"},
        {1, Frame::SYN, syn, "dropped: SYN for a stream already open"},
        {1, Frame::SYN_ACK, R"({"ok":true})", "dropped: unexpected frame type 3"},
        {1, Frame::DATA_ACK, "", "dropped: unexpected frame type 4"},
        {2, Frame::SYN, "{not json", "refused: SYN body: not a JSON object"},
        {3, Frame::SYN, R"({"target_host":"localhost","target_port":80,"version":1})",
         "refused: SYN target_host is not a numeric address"},
        {4, Frame::SYN, R"({"target_host":"127.0.0.1","target_port":70000,"version":1})",
         "refused: SYN target_port is not a port"},
        {6, Frame::SYN, std::string(5000, ' ') + "{}", "refused: SYN body of 5002 bytes"},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        send(c.stream, c.type, c.payload);
        expected.push_back(c.note);
    }
    // Sent after all the bad frames on the same channel, so its arrival at the target shows both
    // that stream 1 survived them and that they were handled. That is why the notes below are read
    // once, without pumping.
    send(1, Frame::DATA, "still open");
    char buffer[64] = {};
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(atTarget.receiveBytes(buffer, sizeof buffer))), "still open");

    std::vector<std::string> notes;
    for (const QJsonObject &o : peer.recorded("port_mapping")) {
        notes.push_back((o.value("note").toString() + ": " + o.value("reason").toString()).toStdString());
    }
    EXPECT_EQ(notes, expected);

    // Bytes and then a close at the target must come back as a DATA frame followed by a FIN. In
    // the expected answers each refused SYN has an "ok":false reply, while the dropped frames have
    // none.
    atTarget.sendBytes("back", 4);
    atTarget.close();
    const std::vector<std::string> answers = {R"(1 SYN_ACK {"ok":true,"version":1})",
                                              R"(2 SYN_ACK {"ok":false})",
                                              R"(3 SYN_ACK {"ok":false})",
                                              R"(4 SYN_ACK {"ok":false})",
                                              R"(6 SYN_ACK {"ok":false})",
                                              "1 DATA back",
                                              "1 FIN "};
    EXPECT_TRUE(pumpUntil([&] { return tunnel.get() == answers; }, 10000)) << ::testing::PrintToString(tunnel.get());
}

// A room whose peer goes away is reported as a real engine reports it: in the
// room only, the room is logged out (room state 0); with the device's link
// open, the peer link broke (peer state 6). An exit of the program's own is no news.
TEST_F(PeerRelayTest, ThePeersEndIsReportedOnceAndOnlyWhenThePeerLeaves) {
    ASSERT_TRUE(peer.start());
    const int32_t handle = login();
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 1; }));
    peer.kill();
    EXPECT_TRUE(seenAll({"room 1:0"}));

    // The same record file: the second peer process appends to it.
    ASSERT_TRUE(peer.start());
    // The handle is still released by the program after the peer's death; the next login is then
    // expected to get handle 1 again.
    wrapper->exitRoom(handle);
    ASSERT_EQ(login(), 1);
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 2; }));
    wrapper->exitRoom(1);
    // One exit and not two: the exit above came when the first peer was already gone, so only this
    // one can reach the record.
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("exit").size() == 1; }));
    peer.kill();
    // The condition is never true, so this pumps for the whole wait and gives a wrongly reported
    // event time to show up before the list is checked.
    pumpUntil([] { return false; }, 200);
    drain();
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"room 1:0"})) << "leaving the room reports nothing";
}

// A send or a start the engine is told to refuse answers the refusal and never
// reaches the peer; what it accepts does, byte for byte.
TEST_F(PeerRelayTest, WhatTheEngineRefusesNeverReachesThePeer) {
    ASSERT_TRUE(peer.start());
    const int32_t handle = login();
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("login").size() == 1; }));
    const std::string bytes("x\0y\n", 4);
    // Slot 10 is the call behind sendCustomData and slot 13 the one behind sendPbData. One gets a
    // positive result and the other a negative one, because anything but 0 must count as a
    // refusal.
    engine().setResult(10, 7);
    engine().setResult(13, -1);
    EXPECT_FALSE(wrapper->sendCustomData(handle, "refused"));
    EXPECT_FALSE(wrapper->sendPbData(handle, "refused"));
    engine().setResult(10, 0);
    EXPECT_TRUE(wrapper->sendCustomData(handle, bytes));
    ASSERT_TRUE(pumpUntil([&] { return peer.recorded("send").size() == 1; }));
    // Pumps a little longer after the first record, so that a refused send which slipped through
    // late would make the count below 2.
    pumpUntil([] { return false; }, 100);
    const auto sends = peer.recorded("send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].value("slot").toInt(), 10);
    EXPECT_EQ(sends[0].value("size").toInt(), 4);
    // Two calls of slot 10, the refused one and the accepted one, although only the second reached
    // the peer.
    EXPECT_EQ(callsOf(10).size(), 2u) << "the engine still records what it refused";
}

// The record of calls stays within its bounds however much is sent: the
// oldest calls go, the latest stays whole.
TEST_F(PeerRelayTest, TheRecordOfCallsHoldsBoundedMemory) {
    const std::string block(1u << 20, 'b');
    for (int i = 0; i < 48; ++i) {
        // The index at the end makes each block distinct, so the last call kept can be identified
        // as number 47. No peer is started and no room is joined here; the sends must succeed all
        // the same.
        ASSERT_TRUE(wrapper->sendBinaryData(1, block + std::to_string(i)));
    }
    size_t bytes = 0;
    for (const auto &call : engine().calls()) {
        for (const auto &entry : call.bytes) {
            bytes += entry.second.size();
        }
    }
    // About 48 MiB were sent. Each block is 1 MiB plus one or two digits, so four would already
    // pass 4 MiB and at most three whole ones can remain.
    EXPECT_LE(bytes, 4u << 20);
    EXPECT_GT(engine().forgottenCalls(), 0u);
    const auto sends = callsOf(12);
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends.back().bytes.at("data"), block + "47");
}

// A peer the engine does not trust: frames with lengths over their caps or a
// broken header end the link (reported as the room's end); a frame whose meta
// text is not an object, or whose numbers are out of range, is dropped and the
// link goes on.
class UntrustedPeerTest : public PeerRelayTest {
protected:
    void SetUp() override {
        PeerRelayTest::SetUp();
        path = platform::runObjectPath("untrusted-peer-" + std::to_string(::getpid()), ".sock");
        ::unlink(path.c_str());
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        // Listening before any login lets the engine's connect complete in the backlog. accept()
        // can therefore log in and then take the connection on the same thread.
        ASSERT_EQ(::listen(listener, 4), 0);
    }
    void TearDown() override {
        // A test that closes the connection itself sets fd back to -1, so the descriptor is not
        // closed twice.
        if (fd >= 0) {
            ::close(fd);
        }
        ::close(listener);
        ::unlink(path.c_str());
        PeerRelayTest::TearDown();
    }
    // The engine's connection, past its login frame.
    void accept() {
        RoomResponse room;
        room.token = "tok";
        room.signalingList = {"unix:" + path.string()};
        ASSERT_EQ(wrapper->loginRoom(room), 1);
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Reads the login frame off the socket, so the next frame a test reads is the program's
        // first send.
        streamer_peer_wire::FrameReader reader(fd);
        streamer_peer_wire::Frame login;
        std::string error;
        ASSERT_EQ(reader.next(login, error), streamer_peer_wire::FrameReader::Result::Frame) << error;
        EXPECT_EQ(login.meta.value("op", ""), "login");
    }
    void raw(const std::string &bytes) {
        // MSG_NOSIGNAL makes a write to a link the engine has already closed fail this assertion;
        // otherwise SIGPIPE would kill the test process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Builds the 12-byte frame header: four magic characters, then the meta and payload lengths,
    // each as four bytes with the lowest first, so 14 is written 0E 00 00 00. The lengths are not
    // tied to what follows, which lets a test announce sizes it never sends.
    static std::string header(uint32_t meta, uint32_t payload, const char *magic = "QSF1") {
        std::string h(magic, 4);
        for (uint32_t v : {meta, payload}) {
            for (int i = 0; i < 4; ++i) {
                h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
            }
        }
        return h;
    }
    static std::string frame(const std::string &meta, const std::string &payload = std::string()) {
        return header(static_cast<uint32_t>(meta.size()), static_cast<uint32_t>(payload.size())) + meta + payload;
    }

    std::filesystem::path path;
    int listener = -1;
    int fd = -1;
};

TEST_F(UntrustedPeerTest, DroppedFramesLeaveTheLinkUpAndBrokenOnesEndIt) {
    // Each entry must end the link. The two over the caps send a header and nothing after it, so
    // they have to be refused on the announced length alone, without waiting for a body. The
    // one-byte meta is complete and still ends the link, unlike the longer "not json" below, which
    // is only dropped.
    const struct {
        const char *name;
        std::string bytes;
    } ends[] = {
        {"bad magic", header(14, 0, "XXXX") + R"({"cb":"x"})"},
        {"meta over its cap", header((64u << 10) + 1, 0)},
        {"payload over its cap", header(14, streamer_peer_wire::kMaxPayload + 1)},
        {"meta of one byte", header(1, 0) + "{"},
    };
    for (const auto &end : ends) {
        SCOPED_TRACE(end.name);
        seen.clear();
        accept();
        raw(frame("[1,2]"));
        raw(frame("not json"));
        // 4294967296 is 2 to the 32nd. Cut to 32 bits it would become state 0 and add a second
        // "room 1:0" to the list, which the exact comparison would catch. The handle in the next
        // line is out of range the same way.
        raw(frame(R"({"cb":"room_state","state":4294967296})"));
        raw(frame(R"({"cb":"peer_state","state":3,"handle":-4294967296})"));
        raw(frame(R"({"cb":"report_event","name":")" + std::string(2000, 'n') + R"("})"));
        // A valid frame after the dropped ones: its arrival shows that the link was still up until
        // the closing bytes were sent.
        raw(frame(R"({"cb":"data2"})", std::string("a\0\nb", 4)));
        raw(end.bytes);
        EXPECT_TRUE(seenInAnyOrder({std::string("data2 a\0\nb", 10), "room 1:0"}));
        // Leaves the room and closes this end, so the next round's accept() starts on a new
        // connection and gets handle 1 again.
        wrapper->exitRoom(1);
        ::close(fd);
        fd = -1;
    }
}

// Sends go out at once while the socket takes them and wait for the link's
// writer once it does not, so frames are cut wherever the socket was full: a
// peer that reads late still reads every frame whole and in order, and no send
// waited for it meanwhile.
TEST_F(UntrustedPeerTest, FramesCutWhereTheSocketFilledArriveWholeAndInOrder) {
    accept();
    std::vector<std::string> payloads;
    for (int i = 0; i < 6; ++i) {
        // Payloads of 4,194,307 and 5 bytes alternate. The large ones are meant to fill the socket
        // part way through a frame, and a small one behind them would show up early if it overtook
        // the waiting bytes.
        std::string payload(i % 2 == 0 ? (4u << 20) + 3 : 5, '\0');
        for (size_t j = 0; j < payload.size(); ++j) {
            // The letter changes every 4093 bytes and starts at another place for each payload, so
            // lost, repeated or swapped pieces show. For i = 2 and j = 4093 the sum is 14 + 1 =
            // 15, which gives 'p'.
            payload[j] = static_cast<char>('a' + (i * 7 + j / 4093) % 26);
        }
        payloads.push_back(std::move(payload));
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string &payload : payloads) {
        ASSERT_TRUE(wrapper->sendBinaryData(1, payload));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no send waited for the peer";
    // Reading starts only after all six sends have returned. A send that waited for the peer would
    // have waited on this very thread.
    streamer_peer_wire::FrameReader reader(fd);
    for (size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        streamer_peer_wire::Frame frame;
        std::string error;
        ASSERT_EQ(reader.next(frame, error), streamer_peer_wire::FrameReader::Result::Frame) << error;
        EXPECT_EQ(frame.meta.value("op", ""), "send");
        EXPECT_EQ(frame.meta.value("slot", 0), 12);
        // Compared inside EXPECT_TRUE so that a mismatch prints only the two sizes and not
        // megabytes of payload.
        EXPECT_TRUE(frame.payload.view() == payloads[i]) << frame.payload.size() << " bytes of " << payloads[i].size();
    }
    wrapper->exitRoom(1);
}

} // namespace
} // namespace quillon::test
