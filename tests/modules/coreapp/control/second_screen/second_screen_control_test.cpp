// The second screen control: classification of the account's mobile devices,
// the requests it puts on the pipe, one connection attempt, and the settings
// and screens the service reports.
#include <functional>

#include "modules/coreapp/control/model/control_session_types.h"
#include "second_screen_fixture.h"
#include "support/log_capture.h"

using namespace second_screen_test;
using namespace second_screen;
using proxy_test::pump;
using proxy_test::waitFor;
using quillon::test::LogCapture;

namespace {

TEST(SecondScreenCodes, QualityFrameRateAndOrientationTables) {
    // code -> (VideoQuality, frame quality)
    const int toPb[][3] = {{0, 2, 2}, {1, 1, 1}, {2, 3, 3}, {3, 4, 4}, {4, 5, 0}, {5, 6, 5}, {6, 2, 0}, {-1, 2, 0}};
    // Codes outside the table's range, here 6 and -1, fall back to VideoQuality 2 and frame
    // quality 0. Code 4, the automatic one, also has frame quality 0 but keeps its own
    // VideoQuality 5.
    for (const auto &row : toPb) {
        EXPECT_EQ(qualityToPb(row[0]), row[1]) << row[0];
        EXPECT_EQ(translateQuality(row[0]), row[2]) << row[0];
    }
    const int fromPb[][2] = {{0, 0}, {1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 0}};
    // The way back undoes qualityToPb for the codes 0 to 5: 3 went out as 4 and returns as 3. The
    // unknown values 0 and 7 become 0.
    for (const auto &row : fromPb) {
        EXPECT_EQ(qualityFromPb(row[0]), row[1]) << row[0];
    }
    const int fromNego[][2] = {{0, 4}, {1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 5}, {6, 4}, {-1, 4}};
    // Negotiation results have their own numbering. A 5 means custom here but automatic in the
    // table above, and values out of range become automatic (4) instead of 0, so the two functions
    // cannot stand in for each other.
    for (const auto &row : fromNego) {
        EXPECT_EQ(qualityFromNegotiation(row[0]), row[1]) << row[0];
    }
    const int fps[][2] = {{0, 60}, {1, 30}, {2, 60}, {3, 90}, {4, 144}, {5, 60}};
    // An unknown rate, here 0 or 5, is read as 60.
    for (const auto &row : fps) {
        EXPECT_EQ(fpsFromPb(row[0]), row[1]) << row[0];
    }
    EXPECT_EQ(orientationFromPb(2), 1);
    EXPECT_EQ(orientationFromPb(1), 0);
    EXPECT_EQ(orientationFromPb(0), 0);
    EXPECT_EQ(qualityTextKey(1), u"new_menu_quality_extremely_fast");
    EXPECT_EQ(qualityTextKey(4), u"new_menu_quality_bluray");
    EXPECT_EQ(qualityTextKey(0), u"new_menu_quality_auto_default");
    EXPECT_EQ(qualityTextKey(-1), u"new_menu_quality_auto_default");
}

TEST(SecondScreenCodes, SyncKeepsTheCustomBitrateOnlyForCustomQuality) {
    // One settings object takes both syncs, so the second part can see what the first one left
    // behind.
    SecondScreenSettings s;
    zq_pb::CaptureSettingSync sync;
    sync.set_fps(zq_pb::FPS_90);
    sync.set_frame_quality(zq_pb::VideoQuality_Custom);
    sync.set_max_custom_bitrate(8500000);
    sync.set_chroma_format(zq_pb::ChromaFormat_444);
    sync.set_screen_orientation(zq_pb::SO_PORTRAIT);
    handleCaptureSettingSync(s, sync);
    EXPECT_EQ(s.fps, 90);
    EXPECT_EQ(s.quality, 5);
    // The service counts bits per second and the settings count whole megabits, with the rest cut
    // off: 8500000 becomes 8, not 9.
    EXPECT_EQ(s.custom_bitrate, 8);
    EXPECT_TRUE(s.true_color);
    EXPECT_EQ(s.orientation, 1);

    sync.set_frame_quality(zq_pb::VideoQuality_HD);
    sync.set_max_custom_bitrate(50000000);
    sync.set_chroma_format(zq_pb::ChromaFormat_420);
    handleCaptureSettingSync(s, sync);
    EXPECT_EQ(s.quality, 2);
    // The 50000000 of the second sync is ignored because its quality is HD. The 8 stays, ready for
    // a return to custom quality.
    EXPECT_EQ(s.custom_bitrate, 8);
    EXPECT_FALSE(s.true_color);
}

// ---- one connection attempt (the service's pushes raised on the proxy's events) ----

TEST_F(SecondScreenTest, TimeOutTellsTheViewAndMarksTheAttempt) {
    makeControl();
    // Set before the timer is started, and short enough for the test to wait for the real
    // time-out.
    control->setConnectTimeoutMs(30);
    control->setConnectingDevice("m-1", u"Phone");
    control->startSecondScreenTimer();
    control->startSecondScreenTimer(); // a running timer is restarted
    // Result type 3 stands for a time-out, beside 1 for success and 2 for a failed result in the
    // tests below.
    ASSERT_TRUE(waitFor([&] { return control->getResultType() == 3; }));
    // Comparing the whole list also shows that starting the timer twice gave a single time-out.
    EXPECT_EQ(viewLog.calls, std::vector<std::string>{"onSecondScreenConnectTimeout:m-1:Phone"});
    // Only the id is cleared, which ends the attempt. The name stays.
    EXPECT_EQ(control->getConnectingDevice().first, "");
    EXPECT_EQ(control->getConnectingDevice().second, u"Phone");
}

TEST_F(SecondScreenTest, CreateFailureStopsTheTimerAndTellsTheView) {
    makeControl();
    control->setConnectTimeoutMs(50);
    control->setConnectingDevice("m-1", u"Phone");
    control->startSecondScreenTimer();
    int code = 0;
    // Code 0 means the screen was created, but the device has yet to connect, so the timer must go
    // on running.
    proxy->createSecondScreenResultEvent.notify(nullptr, code);
    EXPECT_TRUE(control->isTimerActive()) << "success of the creation changes nothing";
    code = 1007;
    proxy->createSecondScreenResultEvent.notify(nullptr, code);
    EXPECT_FALSE(control->isTimerActive());
    EXPECT_EQ(control->getCreateResult(), 1007);
    // A creation failure is kept in its own field. The result type still says that no connection
    // result has come.
    EXPECT_EQ(control->getResultType(), 0);
    EXPECT_EQ(viewLog.calls, std::vector<std::string>{"onCreateSecondScreenFailed:1007:m-1:Phone"});
    EXPECT_EQ(control->getConnectingDevice().first, "");
    // More than twice the time-out of 50 ms, so a timer left running would have fired within it.
    pump(120);
    EXPECT_EQ(viewLog.calls.size(), 1u) << "no time-out after the failure";

    proxy->showExtendScreenEvent.notify(nullptr);
    EXPECT_EQ(viewLog.calls.back(), "showExtendScreen");

    // A new attempt resets the outcome; an empty id or name keeps them.
    control->setConnectingDevice("m-2", u"");
    // The id was given and begins a new attempt, so the 1007 is gone. The empty name is skipped,
    // which leaves Phone in place.
    EXPECT_EQ(control->getCreateResult(), 0);
    EXPECT_EQ(control->getConnectingDevice().second, u"Phone");
    code = 5;
    proxy->createSecondScreenResultEvent.notify(nullptr, code);
    control->setConnectingDevice("", u"Tablet");
    // Without an id no attempt begins, so the failure code 5 stays, though the name that was given
    // is still taken.
    EXPECT_EQ(control->getCreateResult(), 5);
    EXPECT_EQ(control->getConnectingDevice().second, u"Tablet");
}

// A window may close the feature from inside any of its notices (from a
// message box's nested loop, say) and delete the control there: the control
// then touches nothing of itself, and the window still reads its arguments.
TEST_F(SecondScreenTest, AViewThatDeletesTheControlFromEachNotice) {
    // The notice is both the trace label and the exact line the view has to record. The function
    // brings it about and must expect the control to be gone when it returns.
    struct Case {
        const char *notice;
        std::function<void()> raise;
    };
    // The best quality is 3, which is HD, so a change to Blu-ray is refused with a toast. The same
    // list also makes true colour fail, which gives the first two cases their notices.
    const IpcNegotiation limited{connectOptions(1920, 1080),
                                 capabilities({capability(1, 3, 0, 2), capability(3, 3, -1, 2)})};
    const Case cases[] = {
        {"showQualityToast:video_toast_negotiation_set_quality_degrade_quality:new_menu_quality_hd",
         [&] {
             IpcNegotiation n = limited;
             proxy->negotiationEvent.notify(nullptr, n);
             // The control dies inside this call, so the false must be returned without reading a
             // member after the notice.
             EXPECT_FALSE(control->changeQuality(3, 0));
         }},
        {"showToast:video_toast_controller_not_support_true_color",
         [&] {
             IpcNegotiation n = limited;
             proxy->negotiationEvent.notify(nullptr, n);
             control->openTrueColor(true);
         }},
        {"onSecondScreenInfoReady",
         [this] {
             control->setConnectingDevice("m-1", u"Phone");
             control->onSecondScreenResult(0, "");
             proxy->screenInfoEvent.notify(nullptr, base64Of(screenList(true)));
             // The screen list is handled by a posted task, not inside notify, so the loop has to
             // run until the reaction has deleted the control.
             waitFor([&] { return !control; });
         }},
        {"onSecondScreenConnectTimeout:m-1:Phone",
         [this] {
             control->setConnectTimeoutMs(20);
             control->setConnectingDevice("m-1", u"Phone");
             control->startSecondScreenTimer();
             waitFor([&] { return !control; });
         }},
        {"showExtendScreen", [this] { proxy->showExtendScreenEvent.notify(nullptr); }},
        {"onCreateSecondScreenFailed:1007:m-1:Phone",
         [this] {
             // A minute is far beyond the test, so the notice can only come from the failed
             // creation. The timer is started to have an attempt under way when the failure
             // arrives.
             control->setConnectTimeoutMs(60000);
             control->setConnectingDevice("m-1", u"Phone");
             control->startSecondScreenTimer();
             int code = 1007;
             proxy->createSecondScreenResultEvent.notify(nullptr, code);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.notice);
        // Each case needs a fresh control, because the reaction deleted the one before.
        makeControl();
        // The log is assigned in place and not replaced, since the view holds a reference to it.
        // This also drops whatever creating the control recorded.
        viewLog = ViewLog{};
        viewLog.react = [this](const std::string &) { control.reset(); };
        c.raise();
        EXPECT_EQ(control, nullptr) << "the notice was not given";
        EXPECT_EQ(viewLog.calls, std::vector<std::string>{c.notice});
        // The view builds its line a second time after the control is deleted. An argument that
        // referred to a member of the control would be dangling by then, so a notice has to pass
        // values that outlive it.
        EXPECT_EQ(viewLog.afterReaction, std::vector<std::string>{c.notice});
        viewLog.react = nullptr;
        // Gives timers and posted tasks of the deleted control time to run. The 20 ms time-out
        // used above would fall within it.
        pump(30);
        EXPECT_EQ(viewLog.calls.size(), 1u) << "nothing reached the window from a control that is gone";
    }
}

TEST_F(SecondScreenTest, SuccessAndScreenListInEitherOrderPromoteTheConnectingDevice) {
    makeControl();
    const std::string screens = base64Of(screenList(true));
    // The service may send the result and the first screen list in either order. The connecting
    // device is promoted only when both are there, whichever comes last.
    for (bool resultFirst : {true, false}) {
        SCOPED_TRACE(resultFirst);
        // Both rounds share one control, so the list flag and the connected device of the first
        // round must be cleared. Otherwise the second would pass on old state.
        control->setRecScreenInfo(false);
        control->setConnectedDevice("", u"");
        control->setConnectingDevice("m-1", u"Phone");
        control->startSecondScreenTimer();
        if (resultFirst) {
            control->onSecondScreenResult(0, "");
            EXPECT_EQ(control->getConnectingDevice().first, "m-1") << "waits for the first screen list";
            proxy->screenInfoEvent.notify(nullptr, screens);
        } else {
            proxy->screenInfoEvent.notify(nullptr, screens);
            // The list has to be processed before the result is sent, or the round would not test
            // the order it is meant for.
            ASSERT_TRUE(waitFor([&] { return control->getRecScreenInfo(); }));
            // A screen list alone connects nothing, because the result could still be a failure.
            EXPECT_EQ(control->getConnectedDevice().first, "");
            control->onSecondScreenResult(0, "");
        }
        ASSERT_TRUE(waitFor([&] { return control->getConnectedDevice().first == "m-1"; }));
        EXPECT_EQ(control->getConnectedDevice().second, u"Phone");
        EXPECT_EQ(control->getConnectingDevice().first, "");
        EXPECT_EQ(control->getResultType(), 1);
        EXPECT_FALSE(control->isTimerActive());
        EXPECT_EQ(control->getScreenInfo().id, 7);
        EXPECT_EQ(control->getScreenInfo().current_resolution.width, 1280);
    }
    // One notice for each of the two rounds, so neither order tells the view twice.
    EXPECT_EQ(std::count(viewLog.calls.begin(), viewLog.calls.end(), "onSecondScreenInfoReady"), 2);

    // A failed result clears the connected device and the screen flag.
    control->onSecondScreenResult(3, "busy");
    EXPECT_EQ(control->getResultType(), 2);
    EXPECT_EQ(control->getConnectedDevice().first, "");
    EXPECT_FALSE(control->getRecScreenInfo());
}

TEST_F(SecondScreenTest, ScreenListsWithoutVirtualDisplayOrMalformedPayloads) {
    makeControl();
    LogCapture log;
    proxy->screenInfoEvent.notify(nullptr, base64Of(screenList(false)));
    ASSERT_TRUE(waitFor([&] { return control->getRecScreenInfo(); }));
    // A list without a virtual display still counts as received and is still announced. The screen
    // then has id -1 and a scale of 100 percent, so the flag alone does not say that there is a
    // screen to use.
    EXPECT_EQ(control->getScreenInfo().id, -1);
    EXPECT_EQ(control->getScreenInfo().dpi.cur_dpi, 100);
    EXPECT_EQ(viewLog.calls, std::vector<std::string>{"onSecondScreenInfoReady"});

    // Not Base64 or not a message: nothing changes.
    zq_pb::Message other;
    other.mutable_report_qos_stats()->set_video_quality(zq_pb::VideoQuality_HD);
    // The first text fails as Base64. The second is proper Base64 around bytes that do not parse
    // as a message, so both stages of decoding are covered.
    for (const std::string &bad :
         {std::string("%%%"), encodeBinaryToBase64("\xff\xff\xff", true), std::string("QUJD")}) {
        proxy->screenInfoEvent.notify(nullptr, bad);
        proxy->captureSettingSyncEvent.notify(nullptr, bad);
        proxy->qosStatsSyncEvent.notify(nullptr, bad);
        proxy->captureSettingRspEvent.notify(nullptr, bad);
    }
    // Three bad payloads on four events give 12 lines. They are counted without pumping, so
    // parsing happens inside notify and only a good message leads to a posted task.
    EXPECT_EQ(log.count("parse error"), 12);
    // This message parses but holds only QoS statistics. The screen and settings handlers must
    // check for their own part and not take its absence for empty values.
    proxy->screenInfoEvent.notify(nullptr, base64Of(other));
    proxy->captureSettingSyncEvent.notify(nullptr, base64Of(other));
    pump(50);
    EXPECT_TRUE(log.has("error", "parse screens error"));
    // Still automatic: the HD inside the QoS message must not end up as the chosen quality.
    EXPECT_EQ(control->getVideoQuality(), 4);
    EXPECT_EQ(viewLog.calls.size(), 1u);

    // QoS sets the quality that Auto stands for.
    proxy->qosStatsSyncEvent.notify(nullptr, base64Of(other));
    // The reported HD becomes code 2 and goes to the automatic quality, which is kept apart from
    // the quality the user chose.
    ASSERT_TRUE(waitFor([&] { return control->getAutoQuality() == 2; }));
}

TEST_F(SecondScreenTest, ATaskPostedBeforeDestructionDoesNothing) {
    makeControl();
    // Both events are raised without pumping, so their tasks are still queued when the control is
    // destroyed. They run in the pump afterwards and have to notice that it is gone.
    proxy->screenInfoEvent.notify(nullptr, base64Of(screenList(true)));
    proxy->qosStatsSyncEvent.notify(nullptr, base64Of(screenList(true)));
    control.reset();
    pump(50);
    EXPECT_TRUE(viewLog.calls.empty());
    // The handlers are gone from the proxy too.
    proxy->showExtendScreenEvent.notify(nullptr);
    EXPECT_TRUE(viewLog.calls.empty());
}

TEST_F(SecondScreenTest, NegotiationTakesOnlyAPositiveLocalResolution) {
    makeControl();
    LogCapture log;
    struct Case {
        std::string data;
        std::pair<int, int> expected;
        std::string line;
    } cases[] = {
        {connectOptions(2560, 1440), {2560, 1440}, "local_width:2560 local_height:1440"},
        {connectOptions(0, 720), {1920, 1080}, "local resolution is invalid width:0 heigth:720"},
        {base64Of(zq_pb::ConnectOptions()), {1920, 1080}, "has not local resolution"},
        {"!!", {1920, 1080}, "Failed to parse message."},
    };
    for (const Case &c : cases) {
        // The first message sets 3000 by 2000, which differs from the default of 1920 by 1080.
        // That way a value that was kept can be told from one that was reset.
        IpcNegotiation n{connectOptions(3000, 2000), capabilities({capability(1, 3, 0, 2)})};
        proxy->negotiationEvent.notify(nullptr, n); // a known state first
        n.data = c.data;
        proxy->negotiationEvent.notify(nullptr, n);
        // A message that cannot be parsed leaves the earlier 3000 by 2000 alone. One that parses
        // but has no usable size resets it: 0 by 720 gives 1920 by 1080, because one bad side is
        // enough to reject both.
        const std::pair<int, int> expected = c.line == "Failed to parse message." ? std::pair{3000, 2000} : c.expected;
        EXPECT_EQ(control->getLocalResolution(), expected) << c.line;
        EXPECT_TRUE(log.count(c.line) >= 1) << c.line;
    }
}

// ---- requests on the pipe ----

TEST_F(SecondScreenTest, FrameRateRequestsCarryTheEnumerationAndCount) {
    makeControl();
    connectToStandIn();
    // Each row has the rate asked for, its enumeration value and the count sent with it. Rates
    // between two steps go down, as 45 to 30, and the largest int ends at the top step of 144.
    const int rates[][3] = {{30, 1, 30}, {45, 1, 30}, {60, 2, 60}, {90, 3, 90}, {144, 4, 144}, {2147483647, 4, 144}};
    for (const auto &r : rates) {
        control->changeFrameRate(r[0]);
    }
    const auto sent = requests(6);
    ASSERT_EQ(sent.size(), 6u);
    // The control numbers its requests from 1, and the request id repeats that number so that an
    // answer can be matched.
    int64_t seq = 0;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(rates[i][0]);
        const auto &[line, m] = sent[i];
        EXPECT_EQ(line.value("cmd").toInt(), 32);
        EXPECT_TRUE(line.value("need_sync").toBool());
        EXPECT_EQ(m.seq(), ++seq);
        EXPECT_EQ(m.rpc_request().request_header().request_id(), m.seq());
        // A limit this high passes only for milliseconds; a time in seconds would fall far below
        // it.
        EXPECT_GT(m.timestamp(), 1600000000000);
        const auto &cs = m.rpc_request().capture_setting();
        EXPECT_EQ(cs.fps(), rates[i][1]);
        EXPECT_EQ(cs.fpscount(), rates[i][2]);
        // A request carries the whole configuration and not just the changed value, so the other
        // fields have to show the current settings: automatic quality, 4:2:0 and the default size.
        EXPECT_EQ(cs.frame_quality(), zq_pb::VideoQuality_Auto);
        EXPECT_TRUE(cs.cursor_capture());
        EXPECT_EQ(cs.chorma_format(), zq_pb::ChromaFormat_420);
        EXPECT_EQ(cs.resolution_type(), zq_pb::ChooseType_DEFAULT);
        EXPECT_EQ(cs.codec_type(), zq_pb::CodecType_H265);
        EXPECT_EQ(cs.max_scale_width(), 1920);
        EXPECT_EQ(cs.max_scale_height(), 1080);
    }
    // Requests do not touch the local state. The rate stays at 60 until the service reports
    // another one.
    EXPECT_EQ(control->getFps(), 60) << "only the service's sync changes the confirmed rate";
}

TEST_F(SecondScreenTest, QualityRequestsAndFlips) {
    makeControl();
    connectToStandIn();
    // The best quality in this list is 3, so automatic resolves to HD and Blu-ray is one step too
    // far.
    IpcNegotiation n{connectOptions(2560, 1440), capabilities({capability(1, 3, 0, 2), capability(3, 2, 0, 1)})};
    proxy->negotiationEvent.notify(nullptr, n);

    ASSERT_TRUE(control->changeQuality(1, 0));  // Fast goes out as Custom at 1 Mbit/s
    ASSERT_TRUE(control->changeQuality(5, 20)); // Custom always passes the check
    ASSERT_TRUE(control->changeQuality(4, 0));  // Auto resolves to the negotiation's maximum
    EXPECT_FALSE(control->changeQuality(3, 0)); // Blu-ray is beyond the peer
    control->changeOrientation(1);
    control->changeOrientation(0);
    control->changeResolution(3, ScreenRect{9, 9, 1600, 900});
    control->changeDpiScale(150);

    // Eight calls were made but seven lines are expected, because the refused Blu-ray change sends
    // nothing.
    const auto sent = requests(7);
    ASSERT_EQ(sent.size(), 7u);
    const auto &fast = sent[0].second.rpc_request().capture_setting();
    EXPECT_EQ(fast.frame_quality(), zq_pb::VideoQuality_Custom);
    EXPECT_EQ(fast.max_custom_bitrate(), 1000000);
    const auto &custom = sent[1].second.rpc_request().capture_setting();
    EXPECT_EQ(custom.frame_quality(), zq_pb::VideoQuality_Custom);
    EXPECT_EQ(custom.max_custom_bitrate(), 20000000);
    const auto &autoQ = sent[2].second.rpc_request().capture_setting();
    EXPECT_EQ(autoQ.frame_quality(), zq_pb::VideoQuality_Auto);
    // The quality field still says automatic, and HD is sent beside it as what automatic stands
    // for at present.
    EXPECT_EQ(autoQ.auto_frame_quality(), zq_pb::VideoQuality_HD);
    EXPECT_EQ(autoQ.max_scale_width(), 2560) << "the negotiated size was taken";
    EXPECT_EQ(viewLog.calls,
              std::vector<std::string>{"showQualityToast:video_toast_negotiation_set_quality_degrade_quality:"
                                       "new_menu_quality_hd"});

    // Orientation has its own command 33 and its own request part instead of travelling with the
    // capture settings.
    EXPECT_EQ(sent[3].first.value("cmd").toInt(), 33);
    EXPECT_EQ(sent[3].second.rpc_request().flip_screen_req().screen_orientation(), zq_pb::SO_PORTRAIT);
    EXPECT_EQ(sent[4].second.rpc_request().flip_screen_req().screen_orientation(), zq_pb::SO_LANDSCAPE);
    // Flips and settings share one counter: three quality changes and two flips make 5. The
    // refused change used up no number.
    EXPECT_EQ(sent[4].second.seq(), 5);
    const auto &res = sent[5].second.rpc_request().capture_setting();
    // Unlike the frame rate requests, a resolution change does not ask for a sync.
    EXPECT_FALSE(sent[5].first.value("need_sync").toBool());
    EXPECT_EQ(res.resolution_type(), zq_pb::ChooseType_FOLLOW_REMOTE);
    // Only the width and height of the rectangle are sent. Its position of 9 and 9 plays no part.
    EXPECT_EQ(res.resolution_width(), 1600);
    EXPECT_EQ(res.resolution_height(), 900);
    EXPECT_EQ(sent[6].second.rpc_request().capture_setting().dpi_scale(), 150);
    // Four quality calls later the confirmed quality is still automatic, since no sync has
    // arrived.
    EXPECT_EQ(control->getVideoQuality(), 4);
}

TEST_F(SecondScreenTest, TrueColourNeedsThePeer) {
    makeControl();
    connectToStandIn();
    // Only the controller side refuses 4:4:4.
    IpcNegotiation n{connectOptions(1920, 1080), capabilities({capability(1, 4, 0, 2), capability(3, 4, -1, 2)})};
    proxy->negotiationEvent.notify(nullptr, n);
    control->openTrueColor(true);
    EXPECT_EQ(viewLog.calls, std::vector<std::string>{"showToast:video_toast_controller_not_support_true_color"});
    // Switching off needs no support from either side, so it is sent although the same list has
    // just refused switching on.
    control->openTrueColor(false);
    const auto sent = requests(1);
    // A single request shows that the refused one never reached the pipe.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.rpc_request().capture_setting().chorma_format(), zq_pb::ChromaFormat_420);
}

// ---- the service's script: pushes on connect, answers to command 32 ----

TEST_F(SecondScreenTest, ScriptedServiceConfirmsSettingsThroughItsSync) {
    // The sync deliberately differs from what is asked for below in frame rate, colour and
    // orientation, so those values can only have come from the service.
    zq_pb::Message sync;
    auto *s = sync.mutable_capture_setting_sync();
    s->set_fps(zq_pb::FPS_144);
    s->set_frame_quality(zq_pb::VideoQuality_Custom);
    s->set_max_custom_bitrate(8500000);
    s->set_chroma_format(zq_pb::ChromaFormat_444);
    s->set_screen_orientation(zq_pb::SO_PORTRAIT);
    zq_pb::Message response;
    // Matches the control's first request, which has number 1.
    response.mutable_rpc_response()->mutable_response_header()->set_request_id(1);
    const QString negotiation = QString::fromStdString(capabilities({capability(1, 4, 0, 2)}));
    QJsonObject script{
        {"on_connect",
         QJsonArray{QJsonObject{{"cmd", 32},
                                {"data", QString::fromStdString(connectOptions(2560, 1600))},
                                {"negotiation", negotiation}},
                    QJsonObject{{"cmd", 30}, {"data", QString::fromStdString(base64Of(screenList(true)))}}}},
        {"replies",
         QJsonObject{
             {"32", QJsonArray{QJsonObject{{"cmd", 31}, {"data", QString::fromStdString(base64Of(sync))}},
                               QJsonObject{{"cmd", 33}, {"data", QString::fromStdString(base64Of(response))}}}}}}};
    // The script has to be in place before the connection, because its first two pushes are sent
    // on connecting.
    standIn.setScript(script);
    // Created before connecting as well, so that its handlers are already subscribed when those
    // pushes arrive.
    makeControl();
    connectToStandIn();
    ASSERT_TRUE(waitFor([&] { return control->getRecScreenInfo(); }));
    EXPECT_EQ(control->getLocalResolution(), (std::pair<int, int>{2560, 1600}));
    EXPECT_EQ(control->getScreenInfo().id, 7);

    ASSERT_TRUE(control->changeQuality(5, 8));
    // The quality changes only when the sync comes back, so this wait also covers the values
    // checked next, which the same message carries.
    ASSERT_TRUE(waitFor([&] { return control->getVideoQuality() == 5; }));
    // Only the quality was requested, yet the rate is now 144: a sync replaces the confirmed
    // settings, not just the one that was asked for.
    EXPECT_EQ(control->getFps(), 144);
    EXPECT_EQ(control->getCustomBitrate(), 8);
    EXPECT_TRUE(control->getTrueColor());
    EXPECT_EQ(control->getOrientation(), 1);
    const auto sent = requests(1);
    ASSERT_EQ(sent.size(), 1u);
    // The configuration is put together from two sources: the screen id and width come from the
    // screen list, the colour format and bit rate from the sync.
    const auto config = control->currentCaptureConfig();
    EXPECT_EQ(config.screen_id, 7);
    EXPECT_EQ(config.width, 1280);
    // True colour is given as 3 here, which stands for 4:4:4.
    EXPECT_EQ(config.chroma_format, 3);
    EXPECT_EQ(config.custom_bitrate, 8);
}

} // namespace
