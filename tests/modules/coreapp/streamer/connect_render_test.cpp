// The connect options handed to slot 4, decoder capabilities, display modes
// and the render window map.
#include <QWidget>

#include "biz_common/utils/feature_flag_helper.h"
#include "connect.pb.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "platform/native_window.h"
#include "streamer_fixture.h"
#include "support/fake_system.h"

namespace quillon::test {
namespace {

// Adds what connecting needs beyond the engine: a core application that supplies the device id,
// and a fake 1920x1080 display.
class ConnectOptionsTest : public StreamerFixture {
protected:
    // The base set-up comes first because bind() works on the wrapper it provides. The application
    // and display are ready before any test connects.
    void SetUp() override {
        StreamerFixture::SetUp();
        app = std::make_unique<CoreApplication>();
        app->getBusinessData()->setDeviceId("device-123");
        displays.add(u"one", 60, true, true, 1920, 1080);
        bind();
    }
    // Runs in the reverse order of the set-up, so the streamer side is taken down while the core
    // application still exists.
    void TearDown() override {
        StreamerFixture::TearDown();
        app.reset();
    }

    // Connects once and returns the options the engine received. They cross slot 4 as serialized
    // protobuf bytes, so they are parsed back here and can be checked field by field.
    zq_pb::ConnectOptions connect(const ConnectControlledDeviceParams &params, common::FeatureHelper *helper) {
        // A test may connect more than once, so the check is that the count grows by exactly one
        // and that the last record is the new one.
        const size_t before = callsOf(4).size();
        EXPECT_EQ(wrapper->connectControlledDevice(params, helper), 1);
        const auto calls = callsOf(4);
        zq_pb::ConnectOptions options;
        if (calls.size() != before + 1) {
            // The ASSERT macros return without a value and cannot be used in a function that
            // returns one, so the failure is added by hand and default options go back to the
            // caller.
            ADD_FAILURE() << "slot 4 not called";
            return options;
        }
        EXPECT_TRUE(options.ParseFromString(calls.back().bytes.at("options")));
        EXPECT_EQ(calls.back().bytes.at("source_id"), params.source_id);
        EXPECT_EQ(calls.back().numbers.at("handle"), params.handle);
        return options;
    }

    FakeDisplays displays;
    std::unique_ptr<CoreApplication> app;
};

// Each row sets the channel flags, the configured size and the frame rate together, but the three
// are worked out separately. The local size stays at 1280x720 so that following the local screen
// can be told from following the remote one.
TEST_F(ConnectOptionsTest, ChannelResolutionAndFrameRateFollowTheParameters) {
    struct Case {
        const char *name;
        int32_t flags;
        int32_t configWidth, configHeight;
        int32_t fps;
        zq_pb::ConnectOptions::Type type;
        zq_pb::ChooseResolutionType choose;
        int32_t initWidth, initHeight;
        bool hasChoose;
        int32_t fpsCount;
    };
    // A configured width of -1 follows the remote side and starts at 1920x1080, 0x0 follows the
    // local size of 1280x720, and 2560x1600 is taken as chosen, the one case that fills
    // choose_resolution. Flags 6 combine 2 and 4 and give a file transfer. FPS_30 yields 30, while
    // the other values here, FPS_144 included, yield 60.
    const Case cases[] = {
        {"desktop, follow remote", 1, -1, 0, zq_pb::FPS_30, zq_pb::ConnectOptions::CT_DESKTOP,
         zq_pb::ChooseType_FOLLOW_REMOTE, 1920, 1080, false, 30},
        {"file and launch, follow local", 6, 0, 0, zq_pb::FPS_144, zq_pb::ConnectOptions::CT_FILETRANSFER,
         zq_pb::ChooseType_FOLLOW_LOCAL, 1280, 720, false, 60},
        {"terminal, chosen", 8, 2560, 1600, 9, zq_pb::ConnectOptions::CT_TERMINAL, zq_pb::ChooseType_RESOLUTION, 2560,
         1600, true, 60},
        {"port mapping", 16, -1, 0, zq_pb::FPS_60, zq_pb::ConnectOptions::CT_PORTMAPPING,
         zq_pb::ChooseType_FOLLOW_REMOTE, 1920, 1080, false, 60},
        {"no channel", 0, -1, 0, zq_pb::FPS_90, zq_pb::ConnectOptions::CT_DESKTOP, zq_pb::ChooseType_FOLLOW_REMOTE,
         1920, 1080, false, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log has to be empty for each row, or the default-channel line of one row could
        // satisfy the check of another.
        log.clear();
        ConnectControlledDeviceParams p;
        p.handle = 3;
        p.source_id = "src-1";
        p.connect_flags = c.flags;
        p.config_width = c.configWidth;
        p.config_height = c.configHeight;
        p.local_width = 1280;
        p.local_height = 720;
        p.fps = c.fps;
        const zq_pb::ConnectOptions o = connect(p, nullptr);
        EXPECT_EQ(o.capture_type(), c.type);
        EXPECT_EQ(o.type_value(), -1);
        EXPECT_EQ(o.capture_params().choose_resolution_type(), c.choose);
        EXPECT_EQ(o.capture_params().has_choose_resolution(), c.hasChoose);
        EXPECT_EQ(o.virtual_display_init_resolution().width(), c.initWidth);
        EXPECT_EQ(o.virtual_display_init_resolution().height(), c.initHeight);
        EXPECT_EQ(o.capture_params().local_resolution().width(), 1280);
        EXPECT_EQ(o.capture_params().fpscount(), c.fpsCount);
        // Flags 1 and flags 0 both end as a desktop connection; only this log line tells a
        // requested desktop from the fallback.
        EXPECT_EQ(log.has("info", "unknown channel, use desktop as default"), c.flags == 0);
        // Without a helper the feature field stays unset, rather than being sent as an empty
        // message.
        EXPECT_FALSE(o.has_feature_flag());
    }
}

TEST_F(ConnectOptionsTest, IdentityQualityFlagsDecodersAndDisplayModesAreCarried) {
    // The larger display is added after the one from the set-up, so finding it first in the list
    // below shows sorting and not the order of adding.
    displays.add(u"two", 60, true, true, 2560, 1440);
    // The two codecs use different chroma values on purpose: 3 must arrive as 4:4:4, while 7 must
    // arrive as 0.
    engine().setDecoderCapability(
        R"({"H264":[{"width":3840,"height":2160,"chroma_sampling":3}],"H265":[{"width":1920,"height":1080,"chroma_sampling":7}]})",
        true);
    common::FeatureHelper helper;
    ConnectControlledDeviceParams p;
    p.handle = 4;
    p.screen_refresh_rate = 75;
    p.video_quality = zq_pb::VideoQuality_HD;
    p.auto_video_quality = zq_pb::VideoQuality_Fast;
    p.cursor_capture = true;
    p.force_virtual_display = true;
    p.true_color = true;
    p.open_hdr = true;
    p.custom_bitrate = 8000;
    p.assistance = true;
    p.client_version = "4.25.0.8100";
    const zq_pb::ConnectOptions o = connect(p, &helper);
    EXPECT_EQ(o.device_id(), "device-123");
    EXPECT_EQ(o.client_type(), zq_pb::Client_WINDOWS);
    EXPECT_EQ(o.control_connect_type(), zq_pb::ControlConnectType_Assistance);
    EXPECT_EQ(o.client_version(), "4.25.0.8100");
    // The parameter was set to true, yet the message is expected to carry false, so this field
    // does not mirror the parameter.
    EXPECT_FALSE(o.force_virtual_display());
    EXPECT_EQ(o.capture_params().chroma_format(), zq_pb::ChromaFormat_444);
    EXPECT_TRUE(o.capture_params().enable_hdr());
    EXPECT_TRUE(o.capture_params().cursor_capture());
    EXPECT_EQ(o.capture_params().max_custom_bitrate(), 8000);
    EXPECT_EQ(o.capture_params().auto_frame_quality(), zq_pb::VideoQuality_Fast);
    // Protobuf messages have no equality operator, so the flags are compared through their
    // serialized bytes.
    zq_pb::FeatureFlag local;
    helper.get_local_feature(&local);
    EXPECT_EQ(o.feature_flag().SerializeAsString(), local.SerializeAsString());
    ASSERT_EQ(o.decoder_cap_list_size(), 2);
    // The frame rate of a decoder record comes from the screen refresh rate in the parameters, 75
    // here, and not from the decoder answer.
    EXPECT_EQ(o.decoder_cap_list(0).fps(), 75);
    EXPECT_EQ(o.decoder_cap_list(0).codec_type(), zq_pb::CodecType_H264);
    EXPECT_EQ(o.decoder_cap_list(0).chroma_format(), zq_pb::ChromaFormat_444);
    EXPECT_EQ(o.decoder_cap_list(1).codec_type(), zq_pb::CodecType_H265);
    EXPECT_EQ(o.decoder_cap_list(1).chroma_format(), 0);
    // Connecting also leaves state in the wrapper: the decoder answer it parsed decides what
    // isSupportTrueColor() says afterwards.
    EXPECT_TRUE(wrapper->isSupportTrueColor());
    ASSERT_EQ(o.virtual_display_modes_size(), 2);
    EXPECT_EQ(o.virtual_display_modes(0).width(), 2560);
    EXPECT_EQ(o.virtual_display_modes(1).width(), 1920);
    EXPECT_EQ(o.virtual_display_modes(1).vsync(), 60);
    EXPECT_TRUE(log.has("info", "home_control_session_start: result=success, device_id=device-123"));

    // No decoder answer and no display: no decoder records, one default mode.
    engine().setDecoderCapability("", false);
    displays.list.clear();
    // The same parameters are used again, so the differences come from the missing decoder answer,
    // the empty display list and the null helper. The mode list must not become empty: it falls
    // back to a single 1920x1080 entry.
    const zq_pb::ConnectOptions bare = connect(p, nullptr);
    EXPECT_EQ(bare.decoder_cap_list_size(), 0);
    ASSERT_EQ(bare.virtual_display_modes_size(), 1);
    EXPECT_EQ(bare.virtual_display_modes(0).width(), 1920);
    EXPECT_EQ(bare.virtual_display_modes(0).height(), 1080);
    EXPECT_EQ(bare.control_connect_type(), zq_pb::ControlConnectType_Assistance);
}

// Checks the parser's three results apart from each other: the return value, the records added to
// the output, and the true colour state kept in the wrapper. A failed parse can still leave
// records behind.
TEST_F(StreamerFixture, DecoderCapabilitiesParseAsTheEngineDescribesThem) {
    struct Case {
        const char *name;
        std::string json;
        bool ok;
        std::vector<std::vector<int>> records; // codec, width, height, chroma
        bool trueColor;
    };
    // H264 must be present, even as an empty list, while H265 may be left out. An entry of width 0
    // is skipped without failing, and 1280.9 is cut to 1280. A missing height fails the parse, but
    // the 800x600 record read before it stays, and so does its true colour result. Seventy nested
    // arrays are refused.
    const Case cases[] = {
        {"one 4:4:4 H264",
         R"({"H264":[{"width":3840,"height":2160,"chroma_sampling":3}]})",
         true,
         {{1, 3840, 2160, 3}},
         true},
        {"chroma 7 sent as 0, width 0 skipped",
         R"({"H264":[{"width":1920,"height":1080,"chroma_sampling":7},{"width":0,"height":1080}]})",
         true,
         {{1, 1920, 1080, 0}},
         false},
        {"H265 too",
         R"({"H264":[],"H265":[{"width":1280.9,"height":720,"chroma_sampling":1}]})",
         true,
         {{2, 1280, 720, 1}},
         false},
        {"no H264", R"({"H265":[{"width":1280,"height":720,"chroma_sampling":1}]})", false, {}, false},
        {"empty", "", false, {}, false},
        {"missing height keeps earlier records",
         R"({"H264":[{"width":800,"height":600,"chroma_sampling":3},{"width":640}]})",
         false,
         {{1, 800, 600, 3}},
         true},
        {"too deep", std::string(R"({"H264":)") + std::string(70, '[') + std::string(70, ']') + "}", false, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::vector<zq_pb::DecoderCap> out;
        // The same wrapper parses every row, so a row expecting no true colour after one that had
        // it also shows that the state is worked out anew on each call.
        EXPECT_EQ(wrapper->parseDecoderCapabilities(c.json, 60, out), c.ok);
        std::vector<std::vector<int>> got;
        for (const auto &cap : out) {
            EXPECT_EQ(cap.fps(), 60);
            got.push_back({cap.codec_type(), cap.resolution_width(), cap.resolution_height(), cap.chroma_format()});
        }
        EXPECT_EQ(got, c.records);
        EXPECT_EQ(wrapper->isSupportTrueColor(), c.trueColor);
        // A failed parse logs the text it was given, including the case where that text is empty.
        if (!c.ok) {
            EXPECT_TRUE(log.has("error", std::string("original data:") + c.json));
        }
    }
}

// The list is built by a static function, so this test needs neither an engine nor a wrapper, only
// the fake displays and its own log capture.
TEST(StreamerDisplays, DisplayModesAreDistinctAttachedModesLargestFirst) {
    FakeDisplays displays;
    displays.add(u"a", 60, true, true, 1920, 1080);
    displays.add(u"b", 144, true, true, 2560, 1440);
    displays.add(u"c", 60, true, true, 1920, 1080);
    // The last three displays are each left out for a different reason: not attached, settings
    // that cannot be read, and a width of 0. The first two are larger than any valid one, so
    // either would head the list if it slipped through.
    displays.add(u"detached", 60, false, true, 3840, 2160);
    displays.add(u"unreadable", 60, true, false, 5120, 2880);
    displays.add(u"zero", 60, true, true, 0, 1080);
    LogCapture log;
    std::vector<MonitorConfig> out;
    ControllerWrapper::getMonitorsConfig(out);
    // Displays a and c have the same mode and leave one entry. The 144 given to b does not appear
    // in the result, which carries 60.
    EXPECT_EQ(out, (std::vector<MonitorConfig>{{2560, 1440, 60}, {1920, 1080, 60}}));
    // The index counts from zero over all displays, detached ones included, so the fifth one added
    // is reported as 4.
    EXPECT_TRUE(log.has("error", "EnumDisplaySetting failed, device_index=4"));
}

class VideoRenderTest : public StreamerFixture {
protected:
    void SetUp() override {
        StreamerFixture::SetUp();
        bind();
    }
    // The render thread has run everything posted so far.
    void settle() { drain(); }
};

// The window map changes within the call, while the engine is reached later from the render
// thread. The map can therefore be checked at once, but the slots only after settle().
TEST_F(VideoRenderTest, AWindowStartedAgainStopsItsOldTrackAndRendersOnTheRenderThread) {
    QWidget window;
    StreamerWindow handle = platform::nativeWindow(&window);
    EXPECT_EQ(wrapper->startVideoRender(5, handle, 1, 0), 0);
    EXPECT_EQ(wrapper->startVideoRender(5, handle, 2, 1), 0);
    EXPECT_TRUE(log.has("warning", "startRender warning. video_track_index:2"));
    EXPECT_EQ(wrapper->windowTracks(), (std::map<StreamerWindow, int32_t>{{handle, 2}}));
    settle();
    const auto starts = callsOf(6);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].numbers.at("video_track_index"), 2);
    EXPECT_EQ(starts[1].numbers.at("render_mode"), 1);
    EXPECT_EQ(starts[1].numbers.at("window"), reinterpret_cast<intptr_t>(handle));
    // The one stop is for track 1, which the window showed before the second start replaced it
    // with track 2.
    ASSERT_EQ(callsOf(8).size(), 1u);
    EXPECT_EQ(callsOf(8)[0].numbers.at("index"), 1);
}

TEST_F(VideoRenderTest, MapCasesForStopAndRemove) {
    QWidget a, b;
    StreamerWindow ha = platform::nativeWindow(&a);
    StreamerWindow hb = platform::nativeWindow(&b);
    // The map is ordered by window handle, and nothing fixes which of the two widgets gets the
    // smaller one, so the expected entry is worked out at run time.
    StreamerWindow lower = std::min(ha, hb);
    StreamerWindow higher = std::max(ha, hb);
    wrapper->startVideoRender(5, ha, 3, 0);
    wrapper->startVideoRender(5, hb, 3, 0);

    // Handle 0: nothing changes, nothing is posted.
    EXPECT_EQ(wrapper->stopVideoRender(0, 3), 0);
    EXPECT_EQ(wrapper->windowTracks().size(), 2u);
    // Waiting first gives the empty check its meaning; a stop that was posted but had not run yet
    // would otherwise be missed.
    settle();
    EXPECT_TRUE(callsOf(8).empty());

    // A shared track: only the lower window's entry goes.
    wrapper->stopVideoRender(5, 3);
    EXPECT_EQ(wrapper->windowTracks(), (std::map<StreamerWindow, int32_t>{{higher, 3}}));
    wrapper->stopVideoRender(5, 9);
    EXPECT_TRUE(log.has("info", "map dose not constains this video track. video_track_index:9"));
    settle();
    // Stopping track 9 only logs that the map has no such entry, but the stop still goes to the
    // engine. Together with track 3 that makes two calls.
    EXPECT_EQ(callsOf(8).size(), 2u);

    // The lower window's entry went with the earlier stop, so this also covers removing a window
    // that is no longer in the map.
    wrapper->removeWindowTrack(lower);
    wrapper->removeWindowTrack(higher);
    EXPECT_TRUE(wrapper->windowTracks().empty());
    EXPECT_TRUE(log.has("info", "size:0"));

    log.clear();
    // A null window is turned away before the map is touched, so no entry with a null key is left
    // behind.
    EXPECT_EQ(wrapper->startVideoRender(5, nullptr, 1, 0), -1);
    EXPECT_TRUE(log.has("error", "[connect] hwnd is 0"));
    EXPECT_TRUE(wrapper->windowTracks().empty());
}

// The window is valid when rendering is requested and gone when the posted task runs. The task has
// to look again, because the handle it carries may have outlived its window.
TEST_F(VideoRenderTest, AWindowDestroyedBeforeTheRenderTaskRunsIsOnlyLogged) {
    StreamerWindow handle = nullptr;
    // Hold the render thread so the window is gone when the task runs.
    std::promise<void> release;
    // A shared future can be copied into the posted task, which a plain one cannot.
    std::shared_future<void> gate = release.get_future().share();
    // Posted ahead of the render request, so that the render task has to wait behind it.
    sink.postRenderTask([gate] { gate.wait(); }, 0, false);
    {
        QWidget window;
        handle = platform::nativeWindow(&window);
        wrapper->startVideoRender(5, handle, 1, 0);
    }
    // The gate opens only after the inner block has destroyed the window. It must also open before
    // settle(), which would otherwise wait for a render thread that is itself waiting.
    release.set_value();
    settle();
    EXPECT_TRUE(callsOf(6).empty());
    EXPECT_TRUE(log.has("warning", "hwnd is invalid hwnd:"));
}

} // namespace
} // namespace quillon::test
