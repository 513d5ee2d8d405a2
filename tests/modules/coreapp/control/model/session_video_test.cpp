// Video and audio tracks, rendering, frame rectangles, cursors and the capture
// configuration the peer is sent, through the stand-in engine and peer.
#include <climits>

#include "biz_common/negotiation/negotiation_helper.h"
#include "biz_common/utils/hardware.h"
#include "modules/coreapp/common/localconfig.h"
#include "session_media_fixture.h"

namespace quillon::test {
namespace {

using Screens = std::vector<SessionMediaFixture::ScreenRow>;

// Tests use the returned handle as a key into windowTracks(), so repeated calls for one screen
// must give the same window even though each call makes its own presenter.
platform::NativeWindow windowOf(int screenId) {
    return ModelPresenter().getScreenHwnd(screenId);
}

class SessionVideoTest : public SessionMediaFixture {
protected:
    // Screens on the text channel, then the video tracks that carry them.
    void screensThenTracks(const Screens &screens, int current, const std::vector<int> &tracks) {
        // The list goes first and each track in a deliver() of its own, so the session meets them
        // in exactly this order. A list that arrives before track 0 is cached, and track 0 then
        // raises it.
        deliver({pbLine("data2", screenList(screens, current))});
        for (int track : tracks) {
            deliver({trackLine("video", track)});
        }
    }
    // Fields not set here keep the defaults of VideoRenderConfig. An auto_quality of 3 is expected
    // on the wire as VideoQuality_Bluray, unless a negotiated limit lowers it.
    VideoRenderConfig config(int fps, int quality = 2) {
        VideoRenderConfig c;
        c.screen_id = 1;
        c.fps = fps;
        c.quality = quality;
        c.auto_quality = 3;
        c.width = 1920;
        c.height = 1080;
        return c;
    }
    // Returns the newest capture setting request. An ASSERT cannot be used in a function that
    // returns a value, so an empty list is reported by EXPECT and answered with a default message,
    // which avoids calling back() on an empty vector.
    zq_pb::CaptureSettingRequest lastCaptureSetting() {
        const auto requests = sentRequests(zq_pb::RpcRequest::kCaptureSetting);
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? zq_pb::CaptureSettingRequest() : requests.back().capture_setting();
    }
};

// One kind of peer with the map and requests expected of it. A row in screens is screen id, video
// track, primary flag; a track of -1 means no track carries that screen.
struct TrackCase {
    const char *name;
    bool hostMultiScreen;
    int platform;
    Screens screens;
    // Screen id passed as the current one. Where only one screen can be shown, track 0 maps to
    // this screen, whatever track its row names.
    int current;
    // Key is the video track index, value the screen id.
    std::map<int, int> expectedMap;
    // Requests expected once tracks 0 and 1 have both arrived. It is zero for the cases whose map
    // has just one entry.
    size_t startCaptureRequests;
};

class SessionTrackMapTest : public SessionVideoTest, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(SessionTrackMapTest, ScreenListBeforeTrackZeroIsRaisedOnceWithTheTrackMap) {
    const TrackCase &c = GetParam();
    // The host flag and the peer's platform together decide whether the map holds several screens
    // or one, so both are set before the connection is made and the list delivered.
    host.multiScreen = c.hostMultiScreen;
    session->setDevicePlatform(c.platform);
    connectPb();

    deliver({pbLine("data2", screenList(c.screens, c.current))});
    EXPECT_TRUE(media.screens.empty()) << "held until the main video track exists";
    EXPECT_TRUE(log.has("info", "cache screen info"));

    deliver({trackLine("video", 0)});
    deliver({trackLine("video", 1)});
    // Track 1 arrives after the list was released by track 0, so a count of 2 here would mean the
    // cache was not emptied.
    ASSERT_EQ(media.screens.size(), 1u) << "the cached list is raised exactly once";
    EXPECT_EQ(media.screens[0].screens.size(), c.screens.size());
    EXPECT_EQ(session->getVideoTrackScreens(), c.expectedMap);
    EXPECT_GE(media.connected, 1);

    const auto starts = sentRequests(zq_pb::RpcRequest::kSendVideoTrackReq);
    ASSERT_EQ(starts.size(), c.startCaptureRequests);
    // Each track gets a request of its own, in the order the tracks arrived, so the loop index is
    // also the expected track index. With no requests expected the body does not run.
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].send_video_track_req().video_track_index_size(), 1);
        EXPECT_EQ(starts[i].send_video_track_req().video_track_index(0), static_cast<int>(i));
    }

    // A newer list rebuilds the map at once.
    deliver({pbLine("data2", screenList({{7, 0, true}}, 7))});
    // Track 0 exists by now, so this list is not held back. The map is replaced, not merged: in
    // several_screens the entry for track 1 disappears.
    ASSERT_EQ(media.screens.size(), 2u);
    EXPECT_EQ(session->getVideoTrackScreens(), (std::map<int, int>{{0, 7}}));
}

// In several_screens, screen 3 has track -1 and stays out of the map. one_screen clears the host
// flag, so track 0 shows current screen 2, although its row names track 1. mac_peer keeps the
// flag, but its platform value still leads to a single entry. The names become test name suffixes,
// so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Peers, SessionTrackMapTest,
    ::testing::Values(
        TrackCase{"several_screens", true, 1, {{1, 0, true}, {2, 1, false}, {3, -1, false}}, 2, {{0, 1}, {1, 2}}, 2},
        TrackCase{"one_screen", false, 1, {{1, 0, true}, {2, 1, false}}, 2, {{0, 2}}, 0},
        TrackCase{"mac_peer", true, 4, {{1, 0, true}, {2, 1, false}}, 1, {{0, 1}}, 0}),
    [](const ::testing::TestParamInfo<TrackCase> &info) { return std::string(info.param.name); });

TEST_F(SessionVideoTest, StartCaptureWaitsForTheControlChannelAndSkipsNegativeTracks) {
    host.multiScreen = true;
    // With the echo refused, the session can reach status 6 while the control channel still does
    // not count as connected. That gap is what the first half of the test needs.
    ASSERT_TRUE(peer.setEcho(QJsonObject{{"answer", false}}));
    startToLogin();
    loginToPeer();
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
    ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
    deliver({trackLine("video", 1)});
    EXPECT_TRUE(log.has("info", "Pb not connect, return"));
    EXPECT_TRUE(sentRequests(zq_pb::RpcRequest::kSendVideoTrackReq).empty());

    // The echo answer sends what waited.
    ASSERT_TRUE(peer.setEcho(QJsonObject{{"answer", true}, {"feature_flag", QJsonObject{{"ffCaptureSetting", 6}}}}));
    // The accepting echo has to be in place before this channel opens, because the answer to it is
    // what marks the control channel connected and releases the waiting track.
    ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
    ASSERT_TRUE(pumpFor([&] { return session->isPbConnected(); }));
    // The connected flag can turn true before the peer has recorded the request, so pending work
    // is run before counting.
    drain();
    auto starts = sentRequests(zq_pb::RpcRequest::kSendVideoTrackReq);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].send_video_track_req().video_track_index(0), 1);

    // A list with nothing but negative tracks is refused and returns false. A mixed list is
    // filtered instead: {-1, 2} goes out holding only 2.
    EXPECT_FALSE(session->sendStartVideoCapture({-1}));
    EXPECT_TRUE(log.has("error", "video_track is invalid"));
    EXPECT_TRUE(session->sendStartVideoCapture({-1, 2}));
    starts = sentRequests(zq_pb::RpcRequest::kSendVideoTrackReq);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].send_video_track_req().video_track_index_size(), 1);
    EXPECT_EQ(starts[1].send_video_track_req().video_track_index(0), 2);
    // If the first request had id n, the refused call took n+1, so the accepted one is at least
    // n+2. The check is an inequality because other messages may use up numbers as well.
    EXPECT_GT(starts[1].request_header().request_id(), starts[0].request_header().request_id() + 1)
        << "the refused call spent a sequence number too";
}

TEST_F(SessionVideoTest, RenderingFollowsTheTrackMapAndTheActiveScreens) {
    host.multiScreen = true;
    connectPb();
    // The same rows go to two places: the session builds its track map from the delivered text,
    // while the model gets the parsed form and answers whether a screen is active.
    const zq_pb::Message list = screenList({{1, 0, true}, {2, 1, false}, {3, -1, false}}, 1);
    screensThenTracks({{1, 0, true}, {2, 1, false}, {3, -1, false}}, 1, {0});
    ConnectionScreenInfo info;
    ASSERT_TRUE(guest::TextMessageHandler(list).handleScreens(info));
    model.setScreenInfos(info);

    // Finds the track for the screen in the map. Screen 2 resolves to track 1 from the list alone,
    // although only track 0 was delivered.
    EXPECT_TRUE(session->startScreenVideoRender(2));
    EXPECT_EQ(wrapper->windowTracks()[windowOf(2)], 1);
    EXPECT_FALSE(session->startScreenVideoRender(3)) << "its only track is -1";
    EXPECT_TRUE(log.has("info", "start video render failed, screen_id: 3"));

    // This call names window, track and screen itself. It is ignored while the model does not have
    // the screen as active, so the same call takes effect only after setScreenActive.
    session->startVideoRender(windowOf(1), 0, 1);
    EXPECT_EQ(wrapper->windowTracks().count(windowOf(1)), 0u) << "screen 1 is not watched";
    model.setScreenActive(1, true);
    session->startVideoRender(windowOf(1), 0, 1);
    EXPECT_EQ(wrapper->windowTracks()[windowOf(1)], 0);
    session->startVideoRender(nullptr, 0, 1);
    EXPECT_TRUE(log.has("info", "invalid param. hwnd is null"));

    session->stopScreenVideoRender(2);
    EXPECT_EQ(wrapper->windowTracks().count(windowOf(2)), 0u);
    // Both variants stop rendering; the argument says whether the track map is kept. After true a
    // screen can still be resolved to its track, after false the lookup by screen fails until a
    // new list rebuilds the map.
    session->stopVideoRender(true);
    EXPECT_TRUE(wrapper->windowTracks().empty());
    EXPECT_EQ(session->getVideoTrackScreens(), (std::map<int, int>{{0, 1}, {1, 2}})) << "kept";
    session->stopVideoRender(false);
    EXPECT_TRUE(session->getVideoTrackScreens().empty());
    EXPECT_FALSE(session->startScreenVideoRender(1));
    EXPECT_TRUE(log.has("info", "map_track_to_screen is empty"));

    // Sound.
    deliver({trackLine("audio", 3)});
    // The session remembers the index of the arrived audio track: the stop and start calls below
    // take no argument, yet the engine is handed index 3 both times.
    ASSERT_EQ(media.audio.size(), 1u);
    EXPECT_EQ(media.audio[0].handle, session->getHandle());
    EXPECT_EQ(media.audio[0].received, 1);
    session->stopAudioRender();
    ASSERT_EQ(callsOf(9).size(), 1u);
    EXPECT_EQ(callsOf(9)[0].numbers.at("index"), 3);
    session->startAudioRender();
    ASSERT_EQ(callsOf(7).size(), 1u);
    EXPECT_EQ(callsOf(7)[0].numbers.at("audio_track_index"), 3);

    // Without a room nothing reaches the engine.
    session->exitRoom();
    // Leaving the room invalidates the handle, so the stop is only logged. The engine's count
    // stays at the one stop made earlier.
    session->stopAudioRender();
    EXPECT_TRUE(log.has("info", "stopAudioRender failed, session_config_ handle invalid"));
    EXPECT_EQ(callsOf(9).size(), 1u);
}

TEST_F(SessionVideoTest, FrameRectanglesAndCursorsCarryTheirScreen) {
    host.multiScreen = true;
    connectPb();
    screensThenTracks({{1, 0, true}, {2, 1, false}}, 1, {0});
    const int handle = session->getHandle();

    struct RectCase {
        int handle;
        int track;
        int expectedScreen; // 0: not raised
    };
    // Track 1 maps to screen 2. Track 7 is not in the map, and its rectangle is still raised with
    // screen -1 and a warning. A rectangle with a foreign handle is dropped altogether.
    for (const RectCase &c : {RectCase{handle, 1, 2}, RectCase{handle, 7, -1}, RectCase{handle + 5, 0, 0}}) {
        const size_t before = media.rects.size();
        // The six geometry values all differ, so two swapped fields would show up in the
        // comparison below.
        ConnectionFrameRectWithTrack rect{c.handle, 1, 2, 3, 4, 5, 6, c.track};
        wrapper->eventFrameRect.notify(nullptr, rect);
        if (c.expectedScreen == 0) {
            EXPECT_EQ(media.rects.size(), before) << "another handle";
            continue;
        }
        ASSERT_EQ(media.rects.size(), before + 1);
        const ConnectionFrameRectWithScreen &out = media.rects.back();
        // The session's handle is used to filter the event and is not passed on to the listener.
        EXPECT_EQ(out.handle, 0);
        EXPECT_EQ(out.screen_id, c.expectedScreen);
        EXPECT_EQ(std::vector<int>({out.x, out.y, out.width, out.height, out.width_offset, out.height_offset}),
                  std::vector<int>({1, 2, 3, 4, 5, 6}));
    }
    EXPECT_TRUE(log.has("warning", "can not find screen for track. video_track_index:7"));

    ConnectionCustomCursor cursor;
    cursor.handle = handle;
    cursor.cursor_type = 2;
    cursor.data = std::string("\x01\x02", 2);
    // A cursor names its screen itself, so no track lookup is involved and the value comes out as
    // it went in.
    cursor.screen_id = 2;
    wrapper->eventCustomCursor.notify(nullptr, cursor);
    // The second notification differs only in its handle, so the single cursor recorded below must
    // be the first one.
    cursor.handle = handle + 1;
    wrapper->eventCustomCursor.notify(nullptr, cursor);
    ASSERT_EQ(media.cursors.size(), 1u);
    EXPECT_EQ(media.cursors[0].data, cursor.data);
    EXPECT_EQ(media.cursors[0].screen_id, 2);
}

// The first five fields are the configuration's plain numbers, the rest what the request must
// carry for them.
struct CaptureCase {
    int fps;
    int quality;
    int chroma;
    int resolutionType;
    int codec;
    zq_pb::FPS level;
    zq_pb::VideoQuality pbQuality;
    zq_pb::ChromaFormat pbChroma;
    zq_pb::ChooseResolutionType pbType;
    zq_pb::CodecType pbCodec;
    // Frame rate that belongs to the level, before it is limited by what the local hardware can
    // show.
    int levelRate;
};

TEST_F(SessionVideoTest, CaptureSettingRequestCarriesTheConfiguration) {
    // The 6 makes the session send capture settings as an RPC request. With 0, as in the test for
    // older peers, the same call sends a CaptureConfig message instead.
    connectPb(6);
    const int maxRate = Hardware::getMaxFrameRate();
    // The table includes out-of-range input. Chroma 9 falls back to 4:2:0, resolution type 7 to
    // the default and codec 0 to H265. A rate of 24, below the lowest level, is raised to FPS_30,
    // while 165 and INT_MAX stop at FPS_144.
    const CaptureCase cases[] = {
        {30, 2, 1, 0, 2, zq_pb::FPS_30, zq_pb::VideoQuality_HD, zq_pb::ChromaFormat_420, zq_pb::ChooseType_DEFAULT,
         zq_pb::CodecType_H265, 30},
        {60, 5, 3, 4, 1, zq_pb::FPS_60, zq_pb::VideoQuality_Custom, zq_pb::ChromaFormat_444,
         zq_pb::ChooseType_RESOLUTION, zq_pb::CodecType_H264, 60},
        {90, 3, 9, 7, 0, zq_pb::FPS_90, zq_pb::VideoQuality_Bluray, zq_pb::ChromaFormat_420, zq_pb::ChooseType_DEFAULT,
         zq_pb::CodecType_H265, 90},
        {INT_MAX, 4, 2, 2, 2, zq_pb::FPS_144, zq_pb::VideoQuality_Auto, zq_pb::ChromaFormat_422,
         zq_pb::ChooseType_FOLLOW_LOCAL, zq_pb::CodecType_H265, 144},
        // Rates between the named ones take the highest level they reach.
        {75, 0, 1, 3, 2, zq_pb::FPS_60, zq_pb::VideoQuality_General, zq_pb::ChromaFormat_420,
         zq_pb::ChooseType_FOLLOW_REMOTE, zq_pb::CodecType_H265, 60},
        {144, 1, 1, 1, 2, zq_pb::FPS_144, zq_pb::VideoQuality_Fast, zq_pb::ChromaFormat_420, zq_pb::ChooseType_DEFAULT,
         zq_pb::CodecType_H265, 144},
        {165, 2, 1, 1, 2, zq_pb::FPS_144, zq_pb::VideoQuality_HD, zq_pb::ChromaFormat_420, zq_pb::ChooseType_DEFAULT,
         zq_pb::CodecType_H265, 144},
        {24, 2, 1, 1, 2, zq_pb::FPS_30, zq_pb::VideoQuality_HD, zq_pb::ChromaFormat_420, zq_pb::ChooseType_DEFAULT,
         zq_pb::CodecType_H265, 30},
    };
    for (const CaptureCase &c : cases) {
        SCOPED_TRACE(c.fps);
        VideoRenderConfig cfg = config(c.fps, c.quality);
        cfg.chroma = c.chroma;
        cfg.resolution_type = c.resolutionType;
        cfg.codec = c.codec;
        cfg.custom_bitrate = 7000000;
        cfg.dpi = 125;
        cfg.cursor_capture = true;
        cfg.pixel_width = 3840;
        cfg.pixel_height = 2160;
        // Output parameter that receives the request id, so the caller can match it to the
        // request. The starting -1 shows that it was really written.
        int64_t id = -1;
        session->updateVideoRenderConfig(1, cfg, id);
        const auto requests = sentRequests(zq_pb::RpcRequest::kCaptureSetting);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().request_header().request_id(), id);
        const zq_pb::CaptureSettingRequest s = requests.back().capture_setting();
        EXPECT_EQ(s.fps(), c.level);
        EXPECT_EQ(session->fpsLevel(), c.level);
        EXPECT_EQ(s.frame_quality(), c.pbQuality);
        EXPECT_EQ(s.chorma_format(), c.pbChroma);
        EXPECT_EQ(s.resolution_type(), c.pbType);
        EXPECT_EQ(s.codec_type(), c.pbCodec);
        // The level and the count can differ. For a rate of 165 the level is FPS_144, but on a
        // machine whose maximum is 60 the count sent is min(144, 60) = 60.
        EXPECT_EQ(s.fpscount(), std::min(c.levelRate, maxRate));
        EXPECT_EQ(s.auto_frame_quality(), zq_pb::VideoQuality_Bluray);
        EXPECT_EQ(s.max_custom_bitrate(), 7000000);
        EXPECT_EQ(s.dpi_scale(), 125);
        EXPECT_TRUE(s.cursor_capture());
        EXPECT_EQ(s.resolution_pixel_width(), 3840);
        EXPECT_EQ(s.screen_id(), 1);
    }
    const auto messages = sent(11, zq_pb::Message::kRpcRequest);
    ASSERT_FALSE(messages.empty());
    // The message's sequence number and the request id inside it are the same number.
    EXPECT_EQ(messages.back().seq(), messages.back().rpc_request().request_header().request_id());
    EXPECT_GT(messages.back().timestamp(), 0);

    // Screen -1 sends nothing.
    const size_t before = sentRequests(zq_pb::RpcRequest::kCaptureSetting).size();
    int64_t id = 0;
    // The configuration itself still names screen 1, so it is the screen argument that gets the
    // call refused.
    session->updateVideoRenderConfig(-1, config(60), id);
    EXPECT_TRUE(log.has("info", "updateVideoRenderConfig failed, screen_id invalid"));
    EXPECT_EQ(sentRequests(zq_pb::RpcRequest::kCaptureSetting).size(), before);
}

TEST_F(SessionVideoTest, OlderPeersGetTheCaptureConfigMessage) {
    connectPb(0);
    struct Case {
        int fps;
        int quality;
        zq_pb::CaptureConfig::FPSValue value;
        // Value fpsLevel() reports, which is finer than what is sent: rates 24 and 30 both go out
        // as FPS_30, but 24 has level 0 and 30 has level 1.
        int level;
        // This enum has no custom quality, so 5 is sent as General here, where the newer request
        // has VideoQuality_Custom.
        zq_pb::CaptureConfig::FrameQuality pbQuality;
    };
    const Case cases[] = {
        {30, 1, zq_pb::CaptureConfig::FPS_30, 1, zq_pb::CaptureConfig::QUALITY_Fast},
        {60, 2, zq_pb::CaptureConfig::FPS_60, 2, zq_pb::CaptureConfig::QUALITY_HD},
        {90, 3, zq_pb::CaptureConfig::FPS_90, 3, zq_pb::CaptureConfig::QUALITY_Bluray},
        {INT_MAX, 4, zq_pb::CaptureConfig::FPS_144, 4, zq_pb::CaptureConfig::QUALITY_Auto},
        {144, 5, zq_pb::CaptureConfig::FPS_144, 4, zq_pb::CaptureConfig::QUALITY_General},
        {24, 0, zq_pb::CaptureConfig::FPS_30, 0, zq_pb::CaptureConfig::QUALITY_General},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        int64_t id = -1;
        session->updateVideoRenderConfig(1, config(c.fps, c.quality), id);
        EXPECT_EQ(id, -1) << "no request id for the old message";
        const auto messages = sent(11, zq_pb::Message::kCaptureConfig);
        ASSERT_FALSE(messages.empty());
        const zq_pb::CaptureConfig &capture = messages.back().capture_config();
        EXPECT_EQ(capture.client(), zq_pb::CaptureConfig::Client_WINDOWS);
        EXPECT_EQ(capture.fps(), c.value);
        EXPECT_EQ(session->fpsLevel(), c.level);
        EXPECT_EQ(capture.frame_quality(), c.pbQuality);
        EXPECT_EQ(capture.resolution_width(), 1920);
        EXPECT_EQ(capture.config_flag(), 0);
    }
    EXPECT_TRUE(sentRequests(zq_pb::RpcRequest::kCaptureSetting).empty());
}

TEST_F(SessionVideoTest, NegotiationCapsTheAutomaticQuality) {
    connectPb(6);
    Negotiation::NegotiationHelper negotiation;
    negotiation.onDualNegotiateCapability(
        R"({"frame_quality_capability":[)"
        R"({"chroma_sampling":1,"max_frame_quality":3,"result":0,"bit_depth":8,"video_codec":2,"max_width":1920,"max_height":1080},)"
        R"({"chroma_sampling":3,"max_frame_quality":4,"result":0,"bit_depth":8,"video_codec":2,"max_width":1920,"max_height":1080}]})");
    // Checks that the helper accepted the JSON, so that a later failure points to the session and
    // not to the test's input.
    ASSERT_EQ(negotiation.getMaxQuality(1, false, 2).max_frame_quality, 3);
    session->setNegotiationHelper(&negotiation);

    // The asked automatic quality is 3 throughout. With quality 4 (automatic) and chroma 1, the
    // limit turns it into min(3, 2) = 2, which is HD. The limit for chroma 3 is high enough to
    // leave 3. Quality 2 is a fixed choice and is not limited, and chroma 2 has no entry in the
    // capabilities, so both keep Bluray.
    struct Case {
        int quality;
        int chroma;
        zq_pb::VideoQuality expectedAuto;
    };
    // HD (3) on the capability scale is 2 on the setting scale, below the asked 3.
    for (const Case &c : {Case{4, 1, zq_pb::VideoQuality_HD}, Case{4, 3, zq_pb::VideoQuality_Bluray},
                          Case{2, 1, zq_pb::VideoQuality_Bluray}, Case{4, 2, zq_pb::VideoQuality_Bluray}}) {
        SCOPED_TRACE(c.chroma);
        VideoRenderConfig cfg = config(60, c.quality);
        cfg.chroma = c.chroma;
        int64_t id = 0;
        session->updateVideoRenderConfig(1, cfg, id);
        EXPECT_EQ(lastCaptureSetting().auto_frame_quality(), c.expectedAuto);
    }
    // The session was given a pointer to a local object, so it must let go of it before the helper
    // is destroyed at the end of the test.
    session->setNegotiationHelper(nullptr);
}

TEST_F(SessionVideoTest, CachedRenderConfigGoesOnceWhenTheEchoAnswerArrives) {
    ConnectionScreenInfo info;
    ASSERT_TRUE(guest::TextMessageHandler(screenList({{4, 1, false}, {5, 0, true}}, 4)).handleScreens(info));
    // The model needs the screens before the connection is made, since the cached configuration
    // goes out during it and takes its screen from here.
    model.setScreenInfos(info);
    // The presenter asks for it once the start was made (a start clears it).
    connectPb(6, 0, [&] { session->setSendCacheConfig(); });
    const auto requests = sentRequests(zq_pb::RpcRequest::kCaptureSetting);
    ASSERT_EQ(requests.size(), 1u);
    // The list names 4 as current and 5 as primary, which tells the two choices apart.
    EXPECT_EQ(requests[0].capture_setting().screen_id(), 5) << "the primary screen";
    // The argument says whether the call comes from the echo answer. Either way a configuration
    // already sent is not sent again.
    session->sendCacheRenderConfig(false);
    session->sendCacheRenderConfig(true);
    EXPECT_EQ(sentRequests(zq_pb::RpcRequest::kCaptureSetting).size(), 1u);
    EXPECT_TRUE(log.has("info", "has_send_cache_config_:1 send_from_echo:0"));
}

TEST_F(SessionVideoTest, CaptureActionsAndTheRestartAfterTheGrace) {
    connectPb();
    session->sendRestartCapture(3);
    session->sendStopCapture(3);
    session->sendCaptureDesktop();
    auto restarts = sentActions(zq_pb::SimpleAction::ACTION_TYPE_RESTART_CAPTURE);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].args(), "{ \"screen_id\":3}");
    const auto stops = sentActions(zq_pb::SimpleAction::ACTION_TYPE_STOP_CAPTURE);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].args(), "{ \"screen_id\":3}");
    const auto desktops = sentActions(zq_pb::SimpleAction::ACTION_TYPE_CAPTURE_DESKTOP);
    ASSERT_EQ(desktops.size(), 1u);
    EXPECT_TRUE(desktops[0].args().empty());

    // The screen model asks for a restart only once a screen's capture was stopped.
    ConnectionScreenInfo info;
    ASSERT_TRUE(guest::TextMessageHandler(screenList({{1, 0, true}}, 1)).handleScreens(info));
    model.setScreenInfos(info);
    model.setScreenActive(1, true);
    // Counts restarts for screen 1 only, by their exact argument text, because the request for
    // screen 3 made above is in the same list.
    auto restartsOfOne = [&] {
        size_t n = 0;
        for (const auto &a : sentActions(zq_pb::SimpleAction::ACTION_TYPE_RESTART_CAPTURE)) {
            n += a.args() == "{ \"screen_id\":1}" ? 1 : 0;
        }
        return n;
    };
    // The first activation of a newly listed screen already sends one restart, so the counts below
    // start from 1.
    EXPECT_EQ(restartsOfOne(), 1u);
    model.setScreenActive(1, false);
    // The model runs on this test clock. A screen inactive for exactly the grace period is not yet
    // stale; one millisecond more, as used further down, makes it so.
    modelNow += ControlSessionScreen::kInactiveGraceMs;
    std::vector<int> stale;
    model.updateInactiveStream(stale);
    EXPECT_TRUE(stale.empty()) << "still within the grace";
    model.setScreenActive(1, true);
    EXPECT_EQ(restartsOfOne(), 1u) << "its capture never stopped";

    model.setScreenActive(1, false);
    modelNow += ControlSessionScreen::kInactiveGraceMs + 1;
    model.updateInactiveStream(stale);
    ASSERT_EQ(stale, std::vector<int>{1});
    // updateInactiveStream only reports the ids; sending the stop is left to the caller.
    for (int id : stale) {
        session->sendStopCapture(id);
    }
    model.setScreenActive(1, true);
    // One from the first activation and one from this return after the stop.
    EXPECT_EQ(restartsOfOne(), 2u);
}

TEST_F(SessionVideoTest, AutoQualityIsStoredForTheDevice) {
    model.setCurrentVideoQuality(2, 0);
    session->setAutoVideoQuality(3);
    int autoQuality = 0;
    // Storing an automatic quality also switches the current quality from 2 to 4, the automatic
    // setting, and the chosen 3 comes back through the pointer.
    EXPECT_EQ(model.getCurrentVideoQuality(&autoQuality), 4);
    EXPECT_EQ(autoQuality, 3);
    EXPECT_EQ(Common::LocalConfig::instance()->getLocalSetting<int>("remote-1", "auto_quality", 0), 3);
}

// Samples of one stream: {current_delay, loss, network latency, jank, total delay}.
struct Sample {
    double delay;
    double loss;
    int latency;
    int jank;
    int total;
};

struct ClassifierCase {
    const char *name;
    int quality; // setting scale
    int fps;     // the configuration's rate
    // Placed first in the window of ten; the remaining places are filled with all-zero samples.
    std::vector<Sample> troubled;
    int sendingDelay;
    int decodeMs;
    std::u16string encoder;
    std::u16string capture;
    int expected;
};

TEST_F(SessionVideoTest, StreamAbnormalityFromTheLastTenSamples) {
    startToLogin();
    // Each of these four samples trips a single measure, so a verdict can be traced to one cause.
    const Sample jank{0, 0, 0, 1, 0};
    const Sample delayed{150, 0, 0, 0, 0};
    const Sample slow{0, 0, 0, 0, 200};
    const Sample lossy{0, 0.1, 0, 0, 0};
    auto times = [](Sample s, int n) { return std::vector<Sample>(static_cast<size_t>(n), s); };
    // The rows fix the limits by pairs: seven delayed samples give nothing and eight a verdict,
    // four slow frames nothing and five a verdict, a decode time of 100 counts as fast and 101 as
    // slow. For jank at the lowest quality, a software encoder or GDI capture decides first (7);
    // otherwise the sending delay chooses between 8 and 9.
    const ClassifierCase cases[] = {
        {"three janky samples", 4, 60, times(jank, 3), 0, 0, u"", u"", 0},
        {"nine janky, automatic, level 2", 4, 60, times(jank, 9), 0, 0, u"", u"", 5},
        {"nine janky, automatic, level 1", 4, 30, times(jank, 9), 0, 0, u"", u"", 4},
        {"nine janky, HD", 2, 60, times(jank, 9), 0, 0, u"", u"", 6},
        {"janky at the lowest, software encoder", 0, 30, times(jank, 8), 0, 0, u"software", u"", 7},
        {"janky at the lowest, GDI capture", 0, 30, times(jank, 8), 0, 0, u"hardware", u"GDI", 7},
        {"janky at the lowest, slow sending", 0, 30, times(jank, 8), 150, 0, u"hardware", u"DXGI", 8},
        {"janky at the lowest, fast sending", 0, 30, times(jank, 8), 100, 0, u"hardware", u"DXGI", 9},
        {"slow frames at the lowest, fast decode", 0, 30, times(slow, 5), 0, 100, u"", u"", 8},
        {"slow frames at the lowest, slow decode", 0, 30, times(slow, 5), 0, 101, u"", u"", 9},
        {"four slow frames", 0, 30, times(slow, 4), 0, 101, u"", u"", 0},
        {"eight delayed, HD", 2, 60, times(delayed, 8), 0, 0, u"", u"", 1},
        {"eight delayed, automatic, level 2", 4, 60, times(delayed, 8), 0, 0, u"", u"", 2},
        {"eight delayed, automatic, level 1", 4, 30, times(delayed, 8), 0, 0, u"", u"", 3},
        {"eight delayed at the lowest", 0, 30, times(delayed, 8), 0, 0, u"", u"", 3},
        {"seven delayed", 2, 60, times(delayed, 7), 0, 0, u"", u"", 0},
        {"eight lossy, HD", 2, 60, times(lossy, 8), 0, 0, u"", u"", 1},
        {"delay hides jank", 2, 60,
         [&] {
             auto v = times(jank, 9);
             // One of the nine janky samples is also delayed. The same quality and rate gave 6
             // without that delay, and now the result is 0.
             v[0].delay = 150;
             return v;
         }(),
         0, 0, u"", u"", 0},
    };
    for (const ClassifierCase &c : cases) {
        SCOPED_TRACE(c.name);
        model.setCurrentVideoQuality(c.quality, 0);
        int64_t id = 0;
        // Called for its effect on the frame rate level: 60 gives level 2 and 30 level 1, which
        // separates verdicts 5 and 4 for jank, and 2 and 3 for delay. The id is not looked at.
        session->sendCaptureSetting(config(c.fps, c.quality), id);
        // Ten samples per case push out those of the case before, so the cases share one session
        // without affecting each other.
        for (size_t i = 0; i < 10; ++i) {
            const Sample s = i < c.troubled.size() ? c.troubled[i] : Sample{0, 0, 0, 0, 0};
            ConnectionStatistics statistics;
            statistics.handle = session->getHandle();
            MediaStreamStatistics stream;
            stream.current_delay = s.delay;
            stream.current_packet_loss_rate = s.loss;
            stream.frame_network_latency = s.latency;
            stream.jank = s.jank;
            stream.frame_total_delay = s.total;
            statistics.media_streams.push_back(stream);
            wrapper->eventStatistics.notify(nullptr, statistics);
        }
        EXPECT_EQ(session->classifyStreamAbnormality(c.sendingDelay, c.decodeMs, c.encoder, c.capture), c.expected);
    }
}

} // namespace
} // namespace quillon::test
