// Engine callbacks fired on the engine thread become events on the GUI thread
// (worker 1 for data channels 2 and 3), in posting order, with copied payloads.
#include <atomic>
#include <mutex>
#include <thread>

#include <Poco/Delegate.h>

#include "main.pb.h"
#include "modules/coreapp/streamer/byte_buffer_pool.h"
#include "streamer_fixture.h"

namespace quillon::test {
namespace {

// Collects what each event delivered, and on which thread.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    std::vector<ConnectionVideo> videos;
    std::vector<ConnectionAudio> audios;
    std::vector<ConnectionFrameRectWithTrack> rects;
    std::vector<ConnectionData> control;
    std::vector<ConnectionData> data2, data3, data4;
    std::vector<ConnectionStatistics> statistics;
    std::vector<ConnectionCustomCursor> cursors;
    std::vector<ReportEventNotification> reports;
    std::vector<DualNegotiateCapability> negotiations;
    std::vector<DataChannelNotification> channels;
    std::vector<AppData> appSignals;
    std::vector<int> roomStates, peerStates, stateCodes;
    std::vector<std::string> pushes;

    template <typename T> void note(const char *name, std::vector<T> &list, const T &value) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
        threads.push_back(std::this_thread::get_id());
        list.push_back(value);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
    void clearDataAndOrder() {
        std::lock_guard<std::mutex> lock(mutex);
        order.clear();
        threads.clear();
        control.clear();
        data4.clear();
        roomStates.clear();
    }

    void onVideo(const void *, ConnectionVideo &v) { note("video", videos, v); }
    void onAudio(const void *, ConnectionAudio &v) { note("audio", audios, v); }
    void onRect(const void *, ConnectionFrameRectWithTrack &v) { note("rect", rects, v); }
    void onControl(const void *, ConnectionData &v) { note("control", control, v); }
    void onData2(const void *, ConnectionData &v) { note("data2", data2, v); }
    void onData3(const void *, ConnectionData &v) { note("data3", data3, v); }
    void onData4(const void *, ConnectionData &v) { note("data4", data4, v); }
    void onStatistics(const void *, ConnectionStatistics &v) { note("statistics", statistics, v); }
    void onCursor(const void *, ConnectionCustomCursor &v) { note("cursor", cursors, v); }
    void onReport(const void *, ReportEventNotification &v) { note("report", reports, v); }
    void onNegotiation(const void *, DualNegotiateCapability &v) { note("negotiation", negotiations, v); }
    void onChannel(const void *, DataChannelNotification &v) { note("channel", channels, v); }
    void onSignal(const void *, AppData &v) { note("signal", appSignals, v); }
    void onRoom(const void *, RoomNotification &v) { note("room", roomStates, v.state); }
    void onPeer(const void *, PeerConnectionNotification &v) { note("peer", peerStates, v.state); }
    void onStateCode(const void *, StreamerStateCodeChangeNotify &v) { note("state_code", stateCodes, v.state_code); }
    void onPush(const void *, ConnectionPush &v) { note("push", pushes, v.data); }
};

class StreamerEventsTest : public StreamerFixture {
protected:
    void SetUp() override {
        StreamerFixture::SetUp();
        bind();
        ControllerWrapper &w = *wrapper;
        w.eventVideoTrack += Poco::delegate(&events, &EventLog::onVideo);
        w.eventAudioTrack += Poco::delegate(&events, &EventLog::onAudio);
        w.eventFrameRect += Poco::delegate(&events, &EventLog::onRect);
        w.eventControlData += Poco::delegate(&events, &EventLog::onControl);
        w.eventDataChannel2 += Poco::delegate(&events, &EventLog::onData2);
        w.eventDataChannel3 += Poco::delegate(&events, &EventLog::onData3);
        w.eventDataChannel4 += Poco::delegate(&events, &EventLog::onData4);
        w.eventStatistics += Poco::delegate(&events, &EventLog::onStatistics);
        w.eventCustomCursor += Poco::delegate(&events, &EventLog::onCursor);
        w.eventReportEvent += Poco::delegate(&events, &EventLog::onReport);
        w.eventDualNegotiation += Poco::delegate(&events, &EventLog::onNegotiation);
        w.eventDataChannelOpened += Poco::delegate(&events, &EventLog::onChannel);
        w.eventSignalData += Poco::delegate(&events, &EventLog::onSignal);
        w.eventRoomState += Poco::delegate(&events, &EventLog::onRoom);
        w.eventPeerState += Poco::delegate(&events, &EventLog::onPeer);
        w.eventStateCode += Poco::delegate(&events, &EventLog::onStateCode);
        w.eventPush += Poco::delegate(&events, &EventLog::onPush);
    }

    void waitFor(size_t count) {
        ASSERT_TRUE(pumpUntil([&] { return events.size() >= count; })) << events.size() << " events";
        drain();
        EXPECT_EQ(events.size(), count);
    }

    std::thread::id workerThread() {
        std::thread::id id;
        sink.runOnWorker([&id] { id = std::this_thread::get_id(); });
        return id;
    }

    EventLog events;
};

TEST_F(StreamerEventsTest, EveryEntryRaisesItsEventWithThePayloadOnTheGuiThreadInPostingOrder) {
    const std::string cursorBytes = [] {
        zq_pb::Message m;
        zq_pb::CursorShape *shape = m.mutable_system_state_change()->mutable_cursor_shape();
        shape->set_cursor_type(3);
        shape->set_byte_value(std::string("\x01\x00\x02", 3));
        shape->set_pos_x(4);
        shape->set_pos_y(5);
        shape->set_width(32);
        shape->set_height(30);
        shape->set_coordinate_x_scale(1.5);
        shape->set_coordinate_y_scale(2.0);
        shape->set_screen_id(2);
        return m.SerializeAsString();
    }();
    const std::string otherMessage = [] {
        zq_pb::Message m;
        m.set_seq(77);
        return m.SerializeAsString();
    }();
    const float rect[6] = {10.9f, -3.7f, 1920.5f, 1080.2f, 0.f, 0.f};

    engine().fire([&](const StreamerCallbackTable &cb) {
        cb.onReceiveMediaTrack(7, R"({"type":"video","track_index":2})");
        cb.onReceiveMediaTrack(7, R"({"type":"video"})");
        cb.onReceiveMediaTrack(7, R"({"type":"data","track_index":1})");
        cb.onReceiveMediaTrack(7, R"({"track_index":1})");
        cb.onReceiveMediaTrack(7, R"({"type":"audio","track_index":0})");
        cb.onFrameSizeChange(7, 0, 0, 99, 1, rect);
        cb.onFrameSizeChange(7, 0, 0, 99, 1, nullptr);
        cb.onReceiveControlData(7, cursorBytes.data(), static_cast<int32_t>(cursorBytes.size()));
        cb.onReceiveControlData(7, otherMessage.data(), static_cast<int32_t>(otherMessage.size()));
        cb.onReceiveControlData(7, "\xff\xff", 2);
        cb.onReceiveData4(7, "four", 4);
        cb.onRoomState(7, 3);
        cb.onSignalPush(7, "pushed", 6);
        cb.onPeerConnectionState(7, 6);
        cb.onConnectionStateCode(7, 1003);
        cb.onReportEvent(7, "ev", 2, "{}", 2);
        cb.onDualNegotiateCapability(7, "cap", 3);
        cb.onReceiveDataChannel(7, "control", 7);
        cb.onSignalData(7, "sig", 3);
        cb.unused1();
        cb.unused10();
    });
    waitFor(16);

    const std::vector<std::string> expected = {"video",   "video",       "audio",   "rect",  "cursor", "control",
                                               "control", "data4",       "room",    "push",  "peer",   "state_code",
                                               "report",  "negotiation", "channel", "signal"};
    EXPECT_EQ(events.order, expected);
    for (const std::thread::id &id : events.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_EQ(events.videos[0].video_track_index, 2);
    EXPECT_EQ(events.videos[1].video_track_index, -1);
    EXPECT_EQ(events.audios[0].audio_track_index, 0);
    EXPECT_EQ(events.audios[0].text, "");
    const ConnectionFrameRectWithTrack &r = events.rects.at(0);
    EXPECT_EQ(std::vector<int>({r.x, r.y, r.width, r.height, r.width_offset, r.height_offset}),
              std::vector<int>({10, -3, 1920, 1080, 0, 0}));
    EXPECT_EQ(r.video_track_index, 1);
    const ConnectionCustomCursor &c = events.cursors.at(0);
    EXPECT_EQ(c.cursor_type, 3);
    EXPECT_EQ(c.data, std::string("\x01\x00\x02", 3));
    EXPECT_EQ(std::vector<int>({c.pos_x, c.pos_y, c.width, c.height, c.reserved, c.screen_id}),
              std::vector<int>({4, 5, 32, 30, 0, 2}));
    EXPECT_DOUBLE_EQ(c.coordinate_x_scale, 1.5);
    EXPECT_EQ(events.control.at(0).data, otherMessage);
    EXPECT_EQ(events.control.at(1).data, "\xff\xff");
    EXPECT_EQ(events.data4.at(0).data, "four");
    EXPECT_EQ(events.roomStates, std::vector<int>{3});
    EXPECT_EQ(events.peerStates, std::vector<int>{6});
    EXPECT_EQ(events.stateCodes, std::vector<int>{1003});
    EXPECT_EQ(events.pushes, std::vector<std::string>{"pushed"});
    EXPECT_EQ(events.reports.at(0).event_name, "ev");
    EXPECT_EQ(events.reports.at(0).data, "{}");
    EXPECT_EQ(events.negotiations.at(0).capability, "cap");
    EXPECT_EQ(events.channels.at(0).channel_name, "control");
    EXPECT_EQ(events.appSignals.at(0).data, "sig");
    EXPECT_TRUE(log.has("info", "room_state_changed: handle=7, state=3"));
    EXPECT_TRUE(log.has("info", "home_control_session_lifecycle: peer_state_changed, state=6, handle=7"));
    EXPECT_TRUE(log.has("info", "connection_state_changed: handle=7, state_code=1003"));
    EXPECT_TRUE(log.has("info", "onReceiveDataChannel, handle: 7, channelName: control"));
    EXPECT_EQ(log.count("onReceiveMediaTrack"), 3) << "unknown types are dropped without a log";
}

TEST_F(StreamerEventsTest, FileAndTextChannelsArriveOnWorkerOneInTheirOwnOrder) {
    engine().fire([](const StreamerCallbackTable &cb) {
        cb.onReceiveData2(1, "a", 1);
        cb.onReceiveData3(1, "b", 1);
        cb.onReceiveData2(1, "c", 1);
        cb.onReceiveData3(1, "d", 1);
    });
    waitFor(4);
    EXPECT_EQ(events.order, (std::vector<std::string>{"data2", "data3", "data2", "data3"}));
    const std::thread::id worker = workerThread();
    for (const std::thread::id &id : events.threads) {
        EXPECT_EQ(id, worker);
    }
    EXPECT_EQ(events.data3.at(1).data, "d");
}

TEST_F(StreamerEventsTest, StatisticsAreParsedOnTheEngineThreadAndBadReportsAreLoggedAndDropped) {
    engine().fire([](const StreamerCallbackTable &cb) {
        cb.onQosStats(5, R"({"candidate_type":"host","local_ip":null,"protocol":"udp","remote_ip":"10.0.0.2",
            "network_type":"wifi","is_capturing_performance":1,"is_lan_connection":true,"audio_level":0.5,
            "media_streams":[{"video_track_index":1,"band_width":12.5,"codec":"H264","jank":3,
            "decoder_impl":"d\u00e9c","received_framerate":59}]})");
        cb.onQosStats(5, R"({"media_streams":[]})");
        cb.onQosStats(5, R"({"local_ip":"x"})");
        cb.onQosStats(5, "not json");
        cb.onQosStats(5, R"({"media_streams":[1]})");
        cb.onQosStats(5, nullptr);
    });
    waitFor(2);
    const ConnectionStatistics &s = events.statistics.at(0);
    EXPECT_EQ(s.handle, 5);
    EXPECT_EQ(s.candidate_type, u"host");
    EXPECT_EQ(s.local_ip, u"");
    EXPECT_EQ(s.network_type, u"wifi");
    EXPECT_EQ(s.is_capturing_performance, 1);
    EXPECT_TRUE(s.is_lan_connection);
    EXPECT_FLOAT_EQ(s.audio_level, 0.5f);
    ASSERT_EQ(s.media_streams.size(), 1u);
    EXPECT_EQ(s.media_streams[0].video_track_index, 1);
    EXPECT_DOUBLE_EQ(s.media_streams[0].band_width, 12.5);
    EXPECT_EQ(s.media_streams[0].codec, u"H264");
    EXPECT_EQ(s.media_streams[0].decoder_impl, u"d\u00e9c");
    EXPECT_EQ(s.media_streams[0].jank, 3);
    EXPECT_EQ(s.media_streams[0].received_framerate, 59);
    EXPECT_TRUE(events.statistics.at(1).media_streams.empty());
    EXPECT_EQ(log.count("OnQosStats: "), 4) << "three bad reports and a null text";
    EXPECT_TRUE(log.has("info", R"(OnQosStats json: {"local_ip":"x"})"));
    EXPECT_TRUE(log.has("error", "OnQosStats: null text"));
}

TEST_F(StreamerEventsTest, EngineDataThatCannotBeABytesStringIsDroppedWithAnErrorLine) {
    engine().fire([](const StreamerCallbackTable &cb) {
        cb.onReceiveControlData(1, nullptr, 4);
        cb.onReceiveData2(1, "abc", -1);
        cb.onReceiveData4(1, nullptr, 3);
        cb.onSignalPush(1, nullptr, 1);
        cb.onReportEvent(1, "n", -2, "d", 1);
        cb.onReceiveDataChannel(1, nullptr, 2);
        cb.onReceiveMediaTrack(1, nullptr);
        cb.onReceiveData4(1, nullptr, 0); // an empty message is a message
    });
    waitFor(1);
    EXPECT_EQ(events.data4.at(0).data, "");
    EXPECT_EQ(log.count("invalid data from the engine"), 6);
    EXPECT_TRUE(log.has("error", "onReceiveMediaTrack: null text"));
}

TEST_F(StreamerEventsTest, DataIsCopiedBeforeTheCallbackReturns) {
    engine().fire([](const StreamerCallbackTable &cb) {
        std::string buffer = "original";
        cb.onReceiveData4(1, buffer.data(), static_cast<int32_t>(buffer.size()));
        buffer.assign("changed!");
    });
    waitFor(1);
    EXPECT_EQ(events.data4.at(0).data, "original");
}

// The channels' message memory is reused from one message to the next: each
// message still arrives as exactly its own bytes, whether it is shorter than the
// one before, empty, or follows one whose bytes a listener moved away.
TEST_F(StreamerEventsTest, ReusedMessageMemoryNeverCarriesAnEarlierMessagesBytes) {
    const std::string large(600 * 1024, 'L');
    struct Taker {
        std::vector<std::string> taken;
        void onData(const void *, ConnectionData &data) { taken.push_back(std::move(data.data)); }
    } taker;
    wrapper->eventDataChannel4 += Poco::delegate(&taker, &Taker::onData);
    engine().fire([&large](const StreamerCallbackTable &cb) {
        for (const std::string &message : {large, std::string("short"), std::string(), large, std::string("xy")}) {
            cb.onReceiveData3(1, message.data(), static_cast<int32_t>(message.size()));
        }
        cb.onReceiveData4(1, large.data(), static_cast<int32_t>(large.size()));
        cb.onReceiveData2(1, "after", 5);
    });
    waitFor(7);
    EXPECT_EQ(events.data3.size(), 5u);
    if (events.data3.size() == 5u) {
        EXPECT_EQ(events.data3[0].data, large);
        EXPECT_EQ(events.data3[1].data, "short");
        EXPECT_EQ(events.data3[2].data, "");
        EXPECT_EQ(events.data3[3].data, large);
        EXPECT_EQ(events.data3[4].data, "xy");
    }
    ASSERT_EQ(events.data2.size(), 1u);
    EXPECT_EQ(events.data2[0].data, "after");
    EXPECT_EQ(taker.taken, std::vector<std::string>{large});
    wrapper->eventDataChannel4 -= Poco::delegate(&taker, &Taker::onData);
}

// One message larger than the controller takes is refused on every channel
// before memory is taken for it; one at the limit arrives whole.
TEST_F(StreamerEventsTest, AMessageOverTheSizeLimitIsRefusedOnEveryChannelAndOneAtTheLimitArrives) {
    constexpr int32_t kLimit = 64 << 20; // a few million files' packed list fits
    const std::string over(static_cast<size_t>(kLimit) + 1, 'o');
    const int32_t length = static_cast<int32_t>(over.size());
    engine().fire([&](const StreamerCallbackTable &cb) {
        cb.onReceiveControlData(1, over.data(), length);
        cb.onReceiveData2(1, over.data(), length);
        cb.onReceiveData3(1, over.data(), length);
        cb.onReceiveData4(1, over.data(), length);
        cb.onSignalPush(1, over.data(), length);
        cb.onSignalData(1, over.data(), length);
        cb.onReportEvent(1, "n", 1, over.data(), length);
        cb.onDualNegotiateCapability(1, over.data(), length);
        cb.onReceiveData2(1, over.data(), kLimit);
    });
    waitFor(1);
    ASSERT_EQ(events.data2.size(), 1u);
    EXPECT_EQ(events.data2[0].data.size(), static_cast<size_t>(kLimit));
    EXPECT_EQ(log.count("bytes refused, the limit is 67108864"), 8);
}

// A window whose thread is busy while the peer streams at full speed: its
// terminal output (many short lines, or large chunks) and its control answers
// all arrive, in the order the engine called back, with the engine's own
// states among them; nothing waiting is dropped for its count.
TEST_F(StreamerEventsTest, ThePeersStreamsReachABusyGuiThreadWholeAndInOrder) {
    struct Case {
        const char *name;
        int messages;
        size_t bytes;
        int answerEvery; // a control answer after every this many messages
    };
    const Case cases[] = {
        {"6,000 lines of 80 bytes", 6000, 80, 3},
        {"300 chunks of 256 KiB", 300, 256u << 10, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clearDataAndOrder();
        std::string chunk(c.bytes, 'x');
        std::vector<std::string> expectedOrder;
        engine().fire([&](const StreamerCallbackTable &cb) {
            for (int i = 0; i < c.messages; ++i) {
                const std::string index = std::to_string(i) + ":";
                std::copy(index.begin(), index.end(), chunk.begin());
                cb.onReceiveData4(1, chunk.data(), static_cast<int32_t>(chunk.size()));
                expectedOrder.push_back("data4");
                if (i % c.answerEvery == 0) {
                    cb.onReceiveControlData(1, index.data(), static_cast<int32_t>(index.size()));
                    expectedOrder.push_back("control");
                }
            }
            cb.onRoomState(1, 0);
            expectedOrder.push_back("room");
        });
        // Only now does the GUI thread run what waited for it.
        waitFor(expectedOrder.size());
        EXPECT_EQ(events.order, expectedOrder);
        ASSERT_EQ(events.data4.size(), static_cast<size_t>(c.messages));
        for (int i = 0; i < c.messages; ++i) {
            const std::string index = std::to_string(i) + ":";
            ASSERT_EQ(events.data4[i].data.size(), c.bytes) << i;
            ASSERT_EQ(events.data4[i].data.compare(0, index.size(), index), 0) << i;
        }
        EXPECT_EQ(log.count("wait for the GUI thread"), 0);
    }
}

// Bounds small enough to reach: a hostile peer that sends faster than the
// window takes it cannot make the program hold more than its bound, and a
// stream cut at its bound is told to its receiver right after the last
// message that arrived, never thinned.
class PeerStreamBoundTest : public StreamerFixture {
protected:
    static constexpr size_t kMessage = 1024;
    static constexpr size_t kCost = kMessage + 256; // with its overhead
    void SetUp() override {
        StreamerFixture::SetUp();
        wrapper = makeWrapper(ControllerWrapper::libraryLoader(standInEnginePath()), {20 * kCost, 10 * kCost});
        bind();
        wrapper->eventDataChannel4 += Poco::delegate(&events, &EventLog::onData4);
        wrapper->eventControlData += Poco::delegate(&events, &EventLog::onControl);
        wrapper->eventRoomState += Poco::delegate(&events, &EventLog::onRoom);
        wrapper->eventPeerStreamOverrun += Poco::delegate(this, &PeerStreamBoundTest::onOverrun);
    }
    void TearDown() override {
        wrapper->eventPeerStreamOverrun -= Poco::delegate(this, &PeerStreamBoundTest::onOverrun);
        StreamerFixture::TearDown();
    }

public:
    void onOverrun(const void *, PeerStreamOverrun &overrun) {
        events.note("overrun", overruns, std::make_pair(overrun.handle, overrun.stream));
    }

protected:
    EventLog events;
    std::vector<std::pair<int32_t, PeerStream>> overruns;
};

TEST_F(PeerStreamBoundTest, AStreamPastItsBoundIsCutAfterItsLastWholeMessageAndOthersGoOn) {
    std::string message(kMessage, 'b');
    engine().fire([&](const StreamerCallbackTable &cb) {
        for (int i = 0; i < 30; ++i) {
            message[0] = static_cast<char>('a' + i);
            cb.onReceiveData4(7, message.data(), static_cast<int32_t>(message.size()));
            if (i == 25) {
                cb.onRoomState(7, 2);
                cb.onReceiveControlData(7, "answer", 6);
            }
        }
        cb.onReceiveData4(8, "other handle", 12);
    });
    std::vector<std::string> expected(20, "data4");
    expected.insert(expected.end(), {"overrun", "room", "control", "data4"});
    ASSERT_TRUE(pumpUntil([&] { return events.size() >= expected.size(); }));
    drain();
    EXPECT_EQ(events.order, expected);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(events.data4[i].data[0], static_cast<char>('a' + i)) << "in order, none skipped";
    }
    EXPECT_EQ(overruns, (std::vector<std::pair<int32_t, PeerStream>>{{7, PeerStream::Binary}}));
    EXPECT_EQ(events.data4.back().data, "other handle") << "another handle's stream is its own";
    EXPECT_EQ(log.count("the stream is cut here and its receiver told"), 1);
    EXPECT_TRUE(log.has("error", "10 messages (10240 bytes) of a cut stream were dropped"));

    // Once the receiver was told, the handle's stream is taken again.
    engine().fire([](const StreamerCallbackTable &cb) { cb.onReceiveData4(7, "again", 5); });
    ASSERT_TRUE(pumpUntil([&] { return events.data4.size() == 22; }));
    EXPECT_EQ(events.data4.back().data, "again");
}

// The control answers have a bound of their own, and one message larger than
// a bound still fits a stream with nothing waiting.
TEST_F(PeerStreamBoundTest, ControlAnswersHaveTheirOwnBoundAndOneLargeMessageFitsAnEmptyStream) {
    const std::string large(40 * kCost, 'L');
    const std::string answer(kMessage, 'c');
    engine().fire([&](const StreamerCallbackTable &cb) {
        cb.onReceiveData4(1, large.data(), static_cast<int32_t>(large.size()));
        for (int i = 0; i < 12; ++i) {
            cb.onReceiveControlData(1, answer.data(), static_cast<int32_t>(answer.size()));
        }
    });
    std::vector<std::string> expected{"data4"};
    expected.insert(expected.end(), 10, "control");
    expected.push_back("overrun");
    ASSERT_TRUE(pumpUntil([&] { return events.size() >= expected.size(); }));
    drain();
    EXPECT_EQ(events.order, expected);
    EXPECT_EQ(overruns, (std::vector<std::pair<int32_t, PeerStream>>{{1, PeerStream::Control}}));
}

// A waiting message is charged the memory it holds, and that memory is about
// its own size whatever the size: terminal output of 4 KiB reads (4,112 bytes
// with the framing) fills the bound with about as many bytes as 64 KiB reads
// do. Frames of each size come until the stream is cut; what arrived before
// the cut is most of the bound, and never more than it.
TEST_F(PeerStreamBoundTest, FramesOfEverySizeAreChargedAboutTheirOwnSize) {
    constexpr size_t kBound = 4u << 20;
    struct Case {
        size_t frame;
        double leastShare; // of the bound, in bytes that arrived before the cut
    };
    // A small frame's share is less: its record and task cost their own memory beside it.
    for (const Case &c : {Case{1025, 0.75}, Case{4112, 0.9}, Case{65552, 0.9}}) {
        SCOPED_TRACE(c.frame);
        wrapper.reset();
        wrapper = makeWrapper(ControllerWrapper::libraryLoader(standInEnginePath()), {kBound, 10 * kCost});
        bind();
        struct Window {
            std::atomic<size_t> frames{0};
            std::atomic<size_t> cuts{0};
            std::atomic<size_t> framesAtCut{0};
            void onData(const void *, ConnectionData &) { ++frames; }
            void onCut(const void *, PeerStreamOverrun &) {
                framesAtCut = frames.load();
                ++cuts;
            }
        } window;
        wrapper->eventDataChannel4 += Poco::delegate(&window, &Window::onData);
        wrapper->eventPeerStreamOverrun += Poco::delegate(&window, &Window::onCut);
        const std::string frame(c.frame, 'o');
        const size_t sent = 2 * kBound / c.frame;
        engine().fire([&](const StreamerCallbackTable &cb) {
            for (size_t i = 0; i < sent; ++i) {
                cb.onReceiveData4(5, frame.data(), static_cast<int32_t>(frame.size()));
            }
        });
        ASSERT_TRUE(pumpUntil([&] { return window.cuts.load() == 1; }));
        drain();
        const double arrived = static_cast<double>(window.framesAtCut.load() * c.frame);
        EXPECT_GE(arrived, c.leastShare * kBound) << window.framesAtCut.load() << " frames before the cut";
        EXPECT_LE(arrived, static_cast<double>(kBound));
        wrapper->eventDataChannel4 -= Poco::delegate(&window, &Window::onData);
        wrapper->eventPeerStreamOverrun -= Poco::delegate(&window, &Window::onCut);
    }
}

TEST(ByteBufferPoolTest, KeepsABoundedNumberOfBuffersOfBoundedSize) {
    ByteBufferPool pool(2, 1024);
    auto sized = [](size_t bytes) { return std::string(bytes, 'a'); };
    pool.give(sized(2048));   // larger than what is kept
    pool.give(std::string()); // no memory to keep
    EXPECT_EQ(pool.kept(), 0u);
    pool.give(sized(100));
    pool.give(sized(200));
    pool.give(sized(300)); // no room
    EXPECT_EQ(pool.kept(), 2u);
    const std::string reused = pool.take(100);
    EXPECT_TRUE(reused.empty());
    EXPECT_GE(reused.capacity(), 100u);
    EXPECT_EQ(pool.kept(), 1u);
    pool.take(200);
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_TRUE(pool.take(100).empty());
}

// Messages of a channel differ a little in size from one to the next: a
// buffer that came back takes the next message of about its size in place,
// while one far smaller gets memory of its own size (the kept buffer would
// hold many times its bytes while it waits) and the pool turns to the new size.
TEST(ByteBufferPoolTest, AKeptBufferTakesOnlyAMessageOfAboutItsSize) {
    ByteBufferPool pool(1, 1u << 20);
    std::string first = pool.take(4112);
    first.assign(4112, 'a');
    const char *memory = first.data();
    pool.give(std::move(first));
    for (size_t size : {4112u, 4000u, 4150u}) {
        SCOPED_TRACE(size);
        std::string next = pool.take(size);
        EXPECT_TRUE(next.empty());
        EXPECT_EQ(next.data(), memory) << "the kept memory, not a new block";
        next.assign(size, 'b');
        EXPECT_EQ(next.data(), memory);
        pool.give(std::move(next));
    }
    std::string echo = pool.take(40);
    EXPECT_NE(echo.data(), memory);
    EXPECT_LE(echo.capacity(), 40u + 64u);
    EXPECT_EQ(pool.kept(), 0u) << "the buffer of the old size was let go";
    echo.assign(40, 'e');
    pool.give(std::move(echo));
    EXPECT_GE(pool.take(5000).capacity(), 5000u);
    EXPECT_GE(ByteBufferPool(1, 1024).take(5000).capacity(), 5000u) << "past the limit: its own size";
}

// Thousands of messages may wait for the window at once, each holding the
// memory it was given: every size is held in at most a sixty-fourth more than
// its bytes (and a little for the smallest), not in the next power of two.
TEST(ByteBufferPoolTest, EveryMessageIsHeldInAboutItsOwnSize) {
    const ByteBufferPool pool(1, 1u << 20);
    const struct {
        size_t size;
        size_t room;
    } cases[] = {
        {1000, 1008},                     // a line of output
        {4112, 4160},                     // a 4 KiB read of terminal output and its framing
        {65536, 65536},                   // 64 KiB exactly
        {65552, 66560},                   // 64 KiB of terminal output and its framing
        {524320, 532480},                 // a file block and its framing
        {1000000, 1007616},               // up to the limit
        {(1u << 20) + 1, (1u << 20) + 1}, // past it: its own size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(ByteBufferPool(1, 1u << 20).take(c.size).capacity(), c.room);
    }
    for (size_t size = 1; size <= (1u << 20); size = size * 5 / 4 + 1) {
        SCOPED_TRACE(size);
        const size_t room = pool.roomFor(size);
        EXPECT_GE(room, size);
        EXPECT_LE(room - size, size / 64 + 16);
    }
}

} // namespace
} // namespace quillon::test
