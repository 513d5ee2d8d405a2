// Virtual displays, super screens, offered resolutions, the input geometry of
// each screen and screen lists on the application-data channel.
#include <nlohmann/json.hpp>

#include "input_transform/input_transform.h"
#include "session_media_fixture.h"

namespace quillon::test {
namespace {

class SessionDisplayTest : public SessionMediaFixture {
protected:
    // Input events among the custom-channel sends (toggles and heartbeats aside).
    std::vector<nlohmann::json> customJson() {
        std::vector<nlohmann::json> out;
        for (const auto &call : callsOf(10)) {
            // Parsing with exceptions off turns malformed data into a discarded value, which is
            // not an object. Non-JSON sends therefore drop out at the next check instead of
            // throwing, as do objects without an "action" key.
            nlohmann::json j = nlohmann::json::parse(call.bytes.at("data"), nullptr, false);
            if (j.is_object() && j.contains("action")) {
                out.push_back(j);
            }
        }
        return out;
    }
};

TEST_F(SessionDisplayTest, VirtualDisplayAndSuperScreenRequests) {
    int64_t id = 0;
    session->createVirtualDisplay(1280, 720, id);
    EXPECT_FALSE(session->removeVirtualDisplay(2).has_value()) << "no room yet";
    session->quitSuperScreen();
    // Each of the three calls before login starts logs this once, and the check below confirms
    // that none of them put a request on channel 11.
    EXPECT_EQ(log.count("invalid state"), 3);
    EXPECT_TRUE(callsOf(11).empty());

    startToLogin();
    session->createVirtualDisplay(1280, 720, id);
    const std::optional<int64_t> removed = session->removeVirtualDisplay(2);
    session->quitSuperScreen();

    const auto creates = sentRequests(zq_pb::RpcRequest::kCreateVirtualDisplayReq);
    ASSERT_EQ(creates.size(), 1u);
    // The id handed back through the out parameter is the request id on the wire, so a caller can
    // match an answer to its call.
    EXPECT_EQ(creates[0].request_header().request_id(), id);
    const auto &create = creates[0].create_virtual_display_req();
    EXPECT_EQ(create.virtual_display_count(), 1);
    ASSERT_EQ(create.local_resolution_size(), 1);
    EXPECT_EQ(create.local_resolution(0).width(), 1280);
    EXPECT_EQ(create.local_resolution(0).height(), 720);

    const auto removes = sentRequests(zq_pb::RpcRequest::kRemoveVirtualDisplayReq);
    ASSERT_EQ(removes.size(), 1u);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removes[0].request_header().request_id(), *removed);
    ASSERT_EQ(removes[0].remove_virtual_display_req().screen_id_size(), 1);
    EXPECT_EQ(removes[0].remove_virtual_display_req().screen_id(0), 2);
    // Request ids run on without gaps across request kinds: create takes id, remove id + 1 and
    // quit id + 2. A request sent in between would break these sums.
    EXPECT_EQ(*removed, id + 1);

    const auto quits = sentRequests(zq_pb::RpcRequest::kQuitSuperScreen);
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0].request_header().request_id(), id + 2);
    // The outer message's sequence number must equal the request id inside it, for every request
    // sent on this channel.
    for (const auto &m : sent(11, zq_pb::Message::kRpcRequest)) {
        EXPECT_EQ(m.seq(), m.rpc_request().request_header().request_id());
    }
}

TEST_F(SessionDisplayTest, PeerCapabilitiesAndOfferedResolutions) {
    struct Case {
        int level;
        bool manual;
        bool super;
    };
    // Levels 4 and 5 sit on either side of the threshold where both features switch on together; 0
    // and 6 show that the answer holds further away from it.
    for (const Case &c : {Case{0, false, false}, Case{4, false, false}, Case{5, true, true}, Case{6, true, true}}) {
        SCOPED_TRACE(c.level);
        zq_pb::FeatureFlag flags;
        flags.set_ff_capture_setting(c.level);
        session->featureHelper()->set_peer_feature(flags);
        EXPECT_EQ(session->peerSupportManualVirtualDisplay(), c.manual);
        EXPECT_EQ(session->peerSupportSuperScreen(), c.super);
    }

    zq_pb::Message list = screenList({{1, 0, true}}, 1);
    zq_pb::Screen *screen = list.mutable_screens()->mutable_screens(0);
    // Drops whatever resolutions the helper filled in, so that the two added below are the only
    // ones on offer.
    screen->clear_resolutions();
    // This entry has a scale of 1.25: 1536x864 in width and height, 1920x1080 in pixels. Only the
    // first pair counts as offered, so the cases below expect 1920x1080 to be refused.
    zq_pb::WinRect *scaled = screen->add_resolutions();
    scaled->set_width(1536);
    scaled->set_height(864);
    scaled->set_pixel_width(1920);
    scaled->set_pixel_height(1080);
    zq_pb::WinRect *small = screen->add_resolutions();
    small->set_width(1280);
    small->set_height(720);
    ConnectionScreenInfo info;
    ASSERT_TRUE(guest::TextMessageHandler(list).handleScreens(info));
    model.setScreenInfos(info);
    struct ResolutionCase {
        int screen;
        int width;
        int height;
        bool offered;
    };
    // Screen 9 is not in the list, so it must not inherit the 1280x720 that screen 1 offers.
    for (const ResolutionCase &r : {ResolutionCase{1, 1920, 1080, false}, ResolutionCase{1, 1536, 864, true},
                                    ResolutionCase{1, 1280, 720, true}, ResolutionCase{9, 1280, 720, false}}) {
        EXPECT_EQ(session->peerSupportResolution(r.screen, r.width, r.height), r.offered)
            << r.screen << " " << r.width << "x" << r.height;
    }

    session->setChooseResolution(2560, 1440, 1280, 800);
    EXPECT_TRUE(log.has("info", "config_width_:2560 config_height_:1440 local_width_:1280 local_height_:800"));
}

TEST_F(SessionDisplayTest, ScreensShareOneInputPairUnlessSeveralScreensAreSupported) {
    session->setSupportMultiScreen(false);
    EXPECT_EQ(session->saveLocalDisplayInfo(1, 1280, 720), 0);
    EXPECT_EQ(session->saveLocalDisplayInfo(2, 1024, 768), 0);
    std::pair<int, int> first;
    std::pair<int, int> second;
    ASSERT_TRUE(session->getInputDevicePair(1, first));
    ASSERT_TRUE(session->getInputDevicePair(2, second));
    EXPECT_EQ(first, second) << "both under the key -10";
    EXPECT_TRUE(log.has("info", "input screed_id:-10"));

    session->setSupportMultiScreen(true);
    // A width alone is not enough: the zero height must leave screen 5 without a device pair until
    // the local size is saved below.
    session->saveRemoteDisplayInfo(5, 0, 0, 1920, 0);
    std::pair<int, int> none;
    EXPECT_FALSE(session->getInputDevicePair(5, none)) << "a remote screen of height 0 creates no devices";
    session->saveLocalDisplayInfo(5, 800, 600);
    ASSERT_TRUE(session->getInputDevicePair(5, none));
    // With several screens supported, screen 5 gets its own pair rather than the shared one
    // created earlier.
    EXPECT_NE(none, first);
}

TEST_F(SessionDisplayTest, RemoteRectangleCornersAndFractionalCoordinates) {
    session->setSupportMultiScreen(true);
    // Starting values outside the 0 to 1 range keep an untouched output from passing for a real
    // fraction.
    double x = -1;
    double y = -1;
    EXPECT_FALSE(session->transformToFractionalCoordinates(1, 10, 10, x, y));
    EXPECT_TRUE(log.has("warning", "Cannot find input_manager info for screen_id=1"));

    // The view alone sets the scale at this point: 640 / 1280 = 0.5 and 180 / 720 = 0.25.
    session->saveLocalDisplayInfo(1, 1280, 720);
    // Only the view is known: positions are fractions of the view.
    ASSERT_TRUE(session->transformToFractionalCoordinates(1, 640, 180, x, y));
    EXPECT_DOUBLE_EQ(x, 0.5);
    EXPECT_DOUBLE_EQ(y, 0.25);

    // The remote screen starts at x = 1920, as if to the right of another one. From here on,
    // positions are taken in remote coordinates and no longer as fractions of the view.
    session->saveRemoteDisplayInfo(1, 1920, 0, 1920, 1080);
    std::pair<int, int> devices;
    ASSERT_TRUE(session->getInputDevicePair(1, devices));
    // The second device of the pair carries both sizes: the view saved first and the remote screen
    // saved after it.
    const InputTransform::ScreenRect remote = InputTransform::getDeviceScreenRect(devices.second);
    EXPECT_EQ(std::vector<int>({remote.viewWidth, remote.viewHeight, remote.screenWidth, remote.screenHeight}),
              std::vector<int>({1280, 720, 1920, 1080}));

    // The corners (1920, 0), (3840, 0), (3840, 1080), (1920, 1080) frame the remote screen.
    struct Case {
        int x;
        int y;
        bool ok;
        double fx;
        double fy;
    };
    // The offset comes off before scaling: (2400 - 1920) / 1920 = 0.25 and 810 / 1080 = 0.75. The
    // far corner is still inside and gives exactly 1, while one unit past the left or bottom edge
    // is refused.
    for (const Case &c :
         {Case{1920, 0, true, 0, 0}, Case{2880, 540, true, 0.5, 0.5}, Case{3840, 1080, true, 1, 1},
          Case{2400, 810, true, 0.25, 0.75}, Case{1919, 540, false, 0, 0}, Case{2880, 1081, false, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // Resetting both outputs keeps a result of the previous case from satisfying this one.
        x = y = -1;
        EXPECT_EQ(session->transformToFractionalCoordinates(1, c.x, c.y, x, y), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(x, c.fx);
            EXPECT_DOUBLE_EQ(y, c.fy);
        }
    }
    EXPECT_TRUE(log.has("warning", "TransformEvent returned empty for coordinates (1919, 540)"));
}

TEST_F(SessionDisplayTest, TransformedInputReachesAMacPeer) {
    session->setDevicePlatform(4);
    connectPb();
    session->saveLocalDisplayInfo(1, 1280, 720);
    session->saveRemoteDisplayInfo(1, 0, 0, 1280, 720);
    // Connecting must send no input actions of its own, otherwise the count of three below would
    // include them.
    ASSERT_TRUE(customJson().empty());

    session->sendMouseEvent(1, 0, 640, 360, 0, 1, 0);
    session->sendMouseWheel(1, 0, 120);
    session->sendKeyboardEvent(false, 0x41, false, 1);
    const auto events = customJson();
    ASSERT_EQ(events.size(), 3u);
    // The defaults passed to value() differ from the expected results, so a missing key shows up
    // as a failed comparison.
    EXPECT_EQ(events[0].value("action", ""), "mouse_move_absolute");
    EXPECT_DOUBLE_EQ(events[0].value("abs_x", -1.0), 0.5);
    EXPECT_DOUBLE_EQ(events[0].value("abs_y", -1.0), 0.5);
    EXPECT_EQ(events[0].value("screen_id", -1), 1);
    EXPECT_EQ(events[1].value("action", ""), "mouse_scroll");
    EXPECT_EQ(events[1].value("delta_y", 0), 120);
    EXPECT_EQ(events[2].value("action", ""), "kbd_press");
    EXPECT_TRUE(events[2].contains("key"));
}

TEST_F(SessionDisplayTest, ScreenListsOnTheApplicationDataChannelWaitForTheMainTrack) {
    host.multiScreen = true;
    connectPb();
    const int handle = session->getHandle();
    auto appData = [](int h, const std::string &bytes) {
        AppData data;
        data.handle = h;
        data.data = bytes;
        return data;
    };
    // The payload is a valid screen list, so the handle alone is the reason for refusing it. The
    // garbage after it has the right handle and fails in parsing instead.
    AppData other = appData(handle + 1, screenList({{1, 0, true}}, 1).SerializeAsString());
    wrapper->eventSignalData.notify(nullptr, other);
    AppData garbage = appData(handle, "\xff\xff\xff");
    wrapper->eventSignalData.notify(nullptr, garbage);
    EXPECT_TRUE(log.has("warning", "invalid handle"));
    EXPECT_TRUE(log.has("info", "parse error"));

    AppData early = appData(handle, screenList({{1, 0, true}, {2, 1, false}}, 1).SerializeAsString());
    wrapper->eventSignalData.notify(nullptr, early);
    AppData newer = appData(handle, screenList({{3, 0, true}, {4, 1, false}}, 4).SerializeAsString());
    wrapper->eventSignalData.notify(nullptr, newer);
    // Running the queued work first makes the empty list below meaningful: the screens are being
    // held back, not merely still on their way.
    drain();
    EXPECT_TRUE(media.screens.empty());
    // Only the early and newer lists get this far; the wrong handle and the garbage were dropped
    // before this log line.
    EXPECT_EQ(log.count("handle screens from app data event"), 2);

    deliver({trackLine("video", 0)});
    ASSERT_EQ(media.screens.size(), 1u) << "the newest cached list, once";
    EXPECT_EQ(media.screens[0].current_screen_id, 4);
    // The map goes from track index to screen id, taken from the newer list: track 0 shows screen
    // 3 and track 1 shows screen 4.
    EXPECT_EQ(session->getVideoTrackScreens(), (std::map<int, int>{{0, 3}, {1, 4}}));
    EXPECT_TRUE(log.has("info", "handle cache screen info. screen size:2"));
    // The cache is used up by the first delivery, so the same track line again must not report the
    // screens a second time.
    deliver({trackLine("video", 0)});
    EXPECT_EQ(media.screens.size(), 1u);

    AppData later = appData(handle, screenList({{5, 0, true}}, 5).SerializeAsString());
    wrapper->eventSignalData.notify(nullptr, later);
    drain();
    ASSERT_EQ(media.screens.size(), 2u);
    // Once the main track is there, a list is applied without waiting, and it replaces the whole
    // map: the entry for track 1 is gone.
    EXPECT_EQ(session->getVideoTrackScreens(), (std::map<int, int>{{0, 5}}));
}

} // namespace
} // namespace quillon::test
