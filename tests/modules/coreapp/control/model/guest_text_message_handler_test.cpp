/*
 * Builds zq_pb messages by hand, passes them to the guest conversion functions or to
 * TextMessageHandler, and compares the records that come out. The conversion tests call free
 * functions directly; the handler tests wrap a message, call the method for one payload and expect
 * either true with a filled record or false. A true result means that the payload was there and
 * was read, not that the peer reported success: several accepted answers carry error codes. Some
 * tests change or reuse a message between checks, so the order of steps inside them matters.
 */
#include "modules/coreapp/control/model/guest_text_message_handler.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

using guest::TextMessageHandler;

// Sets the id and type only, so a test also sees what the conversion makes of absent fields.
zq_pb::Screen screen(int id, zq_pb::ScreenType type = zq_pb::ScreenType_Physics) {
    zq_pb::Screen s;
    s.set_id(id);
    s.set_screen_type(type);
    return s;
}

// The two pixel dimensions fall back separately: a pixel size of 2560 x 0 on a 1280 x 720
// rectangle gives 2560 x 720, not 1280 x 720.
TEST(TextMessageConversions, WinRectTakesTheLogicalSizeWhenNoPixelSize) {
    struct Case {
        int left, top, width, height, pixelWidth, pixelHeight;
        ScreenRect expected;
    };
    // The expected values run x, y, width, height, pixel width, pixel height. The second row also
    // checks that a negative left edge passes through unchanged.
    const Case cases[] = {
        {10, 20, 1920, 1080, 0, 0, {10, 20, 1920, 1080, 1920, 1080}},
        {-1920, 0, 1280, 720, 2560, 1440, {-1920, 0, 1280, 720, 2560, 1440}},
        {0, 0, 1280, 720, 2560, 0, {0, 0, 1280, 720, 2560, 720}},
    };
    for (const Case &c : cases) {
        zq_pb::WinRect r;
        r.set_left(c.left);
        r.set_top(c.top);
        r.set_width(c.width);
        r.set_height(c.height);
        r.set_pixel_width(c.pixelWidth);
        r.set_pixel_height(c.pixelHeight);
        const ScreenRect out = guest::WinRectToScreenRect(r);
        EXPECT_EQ(out.x, c.expected.x);
        EXPECT_EQ(out.y, c.expected.y);
        EXPECT_EQ(out.width, c.expected.width);
        EXPECT_EQ(out.height, c.expected.height);
        EXPECT_EQ(out.pixel_width, c.expected.pixel_width);
        EXPECT_EQ(out.pixel_height, c.expected.pixel_height);
    }
}

// The numbers differ from field to field, so two fields swapped in the conversion would show.
TEST(TextMessageConversions, ScreenRecordFromTheWire) {
    zq_pb::Screen s = screen(3, zq_pb::ScreenType_Super);
    s.set_fps(144);
    s.set_is_primary_screen(true);
    s.set_video_track_index(2);
    s.set_resolution_type(zq_pb::ChooseResolutionType(1));
    s.set_builtin_screen_type(zq_pb::BS_NOT_BUILTIN);
    // The three escaped bytes are the UTF-8 form of U+2014, so 14 bytes here become 12 UTF-16
    // units in the record. The space after the last escape matters too: a hex digit there would be
    // read as part of it.
    s.set_display_name("Dell \xE2\x80\x94 U2720");
    s.mutable_current_resolution()->set_width(2560);
    s.mutable_current_resolution()->set_height(1440);
    // The two widths differ so that the check on index 1 also proves the order is kept.
    s.add_resolutions()->set_width(1024);
    s.add_resolutions()->set_width(800);
    zq_pb::DpiScale *dpi = s.mutable_dpi_scale();
    dpi->set_current_dpi(150);
    dpi->set_recommended_dpi(125);
    dpi->add_dpis(100);
    dpi->add_dpis(150);

    const SessionScreenInfo out = guest::ScreenToScreenSource(s);
    EXPECT_EQ(out.id, 3);
    EXPECT_EQ(out.fps, 144);
    EXPECT_TRUE(out.is_primary);
    EXPECT_EQ(out.video_track_index, 2);
    EXPECT_EQ(out.resolution_choose_type_, 1);
    EXPECT_TRUE(out.super_screen_);
    EXPECT_FALSE(out.virtual_display_);
    EXPECT_FALSE(out.builtin);
    EXPECT_EQ(out.dpi.device_friendly_name, u"Dell \u2014 U2720");
    // The wire's display name goes to device_friendly_name; device_name is left empty.
    EXPECT_TRUE(out.dpi.device_name.empty());
    // The message sets a plain width and no separate pixel width, yet the pixel width has to come
    // out as 2560.
    EXPECT_EQ(out.current_resolution.pixel_width, 2560);
    EXPECT_EQ(out.init_resolution.width, 0); // absent: zeros
    // An ASSERT, since the next check indexes the list and must not run on a shorter one.
    ASSERT_EQ(out.resolutions.size(), 2u);
    EXPECT_EQ(out.resolutions[1].width, 800);
    EXPECT_EQ(out.dpi.cur_dpi, 150);
    EXPECT_EQ(out.dpi.recommend_dpi, 125);
    EXPECT_EQ(out.dpi.dpis, (std::vector<int>{100, 150}));
    EXPECT_FALSE(out.is_active_);
    EXPECT_TRUE(out.reserved_);

    // Without a DPI part the defaults stay; builtin unless the peer says otherwise.
    const SessionScreenInfo plain = guest::ScreenToScreenSource(screen(1, zq_pb::ScreenType_Virtual));
    // 100 is the record's own default, kept because this screen has no dpi_scale part.
    EXPECT_EQ(plain.dpi.cur_dpi, 100);
    EXPECT_EQ(plain.dpi.recommend_dpi, 100);
    EXPECT_TRUE(plain.virtual_display_);
    EXPECT_FALSE(plain.super_screen_);
    EXPECT_TRUE(plain.builtin);
    EXPECT_EQ(plain.resolution_choose_type_, 0); // the wire's value is taken as sent
}

TEST(TextMessageConversions, DpiTextAndCaps) {
    ScreenDpiInfo info;
    info.device_friendly_name = u"A";
    info.dpis = {100, 125};
    // The current and recommended values were not set, so their default of 100 is printed. The
    // empty device name leaves nothing after its colon, and each entry of dpis brings its own
    // leading space, hence the two spaces before the first.
    EXPECT_EQ(guest::ScreenDpiInfoToString(info),
              u"{ device_name: device_friendly_name:A cur_dpi : 100 recommend_dpi : 100 dpis :  100 125}");

    zq_pb::Screen s = screen(1);
    // ASCII, so 1000 bytes would be 1000 UTF-16 units before the cut and the limit can be compared
    // exactly.
    s.set_display_name(std::string(1000, 'x'));
    for (int i = 0; i < 1000; ++i) {
        // Empty entries are enough, as only their number is checked.
        s.add_resolutions();
    }
    const SessionScreenInfo out = guest::ScreenToScreenSource(s);
    EXPECT_EQ(out.dpi.device_friendly_name.size(), guest::kMaxDisplayNameUnits);
    EXPECT_EQ(out.resolutions.size(), static_cast<size_t>(guest::kMaxResolutionsPerScreen));

    zq_pb::ScreenSources sources;
    // Each id equals its position. A last id of kMaxScreens - 1 therefore shows that the first
    // screens are kept and the surplus is cut from the end.
    for (int i = 0; i < 100; ++i) {
        *sources.add_screens() = screen(i);
    }
    const auto list = guest::ScreenSourcesToScreenInfos(sources);
    ASSERT_EQ(list.size(), static_cast<size_t>(guest::kMaxScreens));
    EXPECT_EQ(list.back().id, guest::kMaxScreens - 1);
}

TEST(TextMessageHandler, ScreensQosAndErrorReport) {
    // m and qos are used again at the end of this test as the wrong payload for other handlers.
    zq_pb::Message m;
    m.mutable_screens()->set_current_screen_id(5);
    *m.mutable_screens()->add_screens() = screen(5);
    *m.mutable_screens()->add_screens() = screen(6);
    ConnectionScreenInfo info;
    ASSERT_TRUE(TextMessageHandler(m).handleScreens(info));
    EXPECT_EQ(info.current_screen_id, 5);
    ASSERT_EQ(info.screens.size(), 2u);
    EXPECT_EQ(info.screens[1].id, 6);

    zq_pb::Message qos;
    qos.mutable_report_qos_stats()->set_encoder_type("nvenc");
    qos.mutable_report_qos_stats()->set_capture_type("dxgi");
    qos.mutable_report_qos_stats()->set_video_quality(zq_pb::VideoQuality(3));
    std::string encoder;
    // Starts at a value the message does not hold, so the 3 checked below must come from the
    // handler.
    int quality = -1;
    // The message does carry a capture type; the null pointer checks that a caller may leave out
    // an output it does not want.
    ASSERT_TRUE(TextMessageHandler(qos).handleQosStatus(&encoder, nullptr, &quality));
    EXPECT_EQ(encoder, "nvenc");
    EXPECT_EQ(quality, 3);

    zq_pb::Message error;
    error.mutable_report_error()->set_error_code(-6);
    error.mutable_report_error()->set_error_msg("upgrade");
    error.mutable_report_error()->set_type_value(9);
    ReportErrorInfo report;
    ASSERT_TRUE(TextMessageHandler(error).handleReportError(report));
    EXPECT_EQ(report.errorCode, -6);
    EXPECT_EQ(report.message, "upgrade");
    EXPECT_EQ(report.typeValue, 9);

    // Each handler refuses another payload and leaves the caller's record alone.
    ConnectionScreenInfo untouched;
    // A value that neither a default record nor this message would give, so any write by the
    // refused call would show.
    untouched.current_screen_id = 42;
    EXPECT_FALSE(TextMessageHandler(qos).handleScreens(untouched));
    EXPECT_EQ(untouched.current_screen_id, 42);
    EXPECT_FALSE(TextMessageHandler(m).handleQosStatus(&encoder, nullptr, &quality));
    // A message with no payload at all is refused as well. The temporary lives until the end of
    // the full expression, so it outlasts the call.
    EXPECT_FALSE(TextMessageHandler(zq_pb::Message()).handleReportError(report));
}

TEST(TextMessageHandler, SystemMetricsByPeerLevel) {
    zq_pb::Message m;
    // Points into m, so the loop below edits the message itself. The fields set here stay the same
    // for all rows.
    zq_pb::SettingMetric *s = m.mutable_system_metrics()->mutable_setting();
    s->set_keep_mute(true);
    s->set_mute_permanent(false);
    s->set_auto_lock(true);
    s->set_virtual_mouse_switch(true);
    s->set_capture_permission_state(zq_pb::PERMISSION_STATE_ALLOW);
    s->set_operation_permission_state(zq_pb::PERMISSION_STATE_REJECT);
    // A number outside the known states: every row expects it to come out as 0.
    s->set_control_allowed_state(zq_pb::PermissionAuthState(7));

    struct Case {
        const char *name;
        // metricsLevel decides whether the mute and auto lock settings are taken, mouseLevel
        // whether the virtual mouse switch is. They are the peer's feature levels and are passed
        // to the handler apart from the message.
        int metricsLevel, mouseLevel, privacyType;
        bool privacy;
        bool general;
        int sound;
        // For keepMute, permanentMute and autoLock 0 means not taken, 1 off and 2 on. With
        // keep_mute true, mute_permanent false and auto_lock true, level 0 gives 0, 0, 0, level 1
        // gives 2, 1, 0 and level 2 gives 2, 1, 2. The mouse switch has no 0 here: at mouse level
        // 0 it reads 1 although the wire says true.
        SystemMetricsData expected;
    };
    // Fields: keepMute, permanentMute, autoLock, privacy, mouse, capture, operation, control, sound.
    const Case cases[] = {
        {"level 0 keeps the switches", 0, 0, 0, false, false, 0, {0, 0, 0, 1, 1, 2, 1, 0, 0}},
        {"level 1 leaves auto lock", 1, 1, 0, true, false, 0, {2, 1, 0, 2, 2, 2, 1, 0, 0}},
        {"level 2 sets auto lock", 2, 1, 3, false, true, 2, {2, 1, 2, 3, 2, 2, 1, 0, 2}},
        {"unknown privacy type", 2, 1, 9, false, true, 5, {2, 1, 2, -1, 2, 2, 1, 0, 0}},
        {"sound not supported", 2, 1, 1, true, true, 1, {2, 1, 2, 1, 2, 2, 1, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The type wins over the switch when it is not 0: type 3 with the switch off gives 3, and
        // type 1 with it on gives 1. Type 0 falls back to the switch, off giving 1 and on giving
        // 2. The unknown type 9 gives -1.
        s->set_private_screen_type(zq_pb::PrivateScreenType(c.privacyType));
        s->set_private_screen(c.privacy);
        if (c.general) {
            m.mutable_system_metrics()->mutable_general()->set_system_sound_support(zq_pb::SystemSoundSupport(c.sound));
        } else {
            // Makes the part absent instead of merely zero. Sound support is then 0, the same
            // result as for the unknown value 5.
            m.mutable_system_metrics()->clear_general();
        }
        // A new record for each row; otherwise a field the handler leaves alone would still show
        // the previous row's result.
        SystemMetricsData out; // the session's preset: zeros and privacy -1
        ASSERT_TRUE(TextMessageHandler(m).handleSystemMetrics(c.metricsLevel, out, c.mouseLevel));
        EXPECT_EQ(out.keepMute, c.expected.keepMute);
        EXPECT_EQ(out.permanentMute, c.expected.permanentMute);
        EXPECT_EQ(out.autoLock, c.expected.autoLock);
        EXPECT_EQ(out.privateScreenType, c.expected.privateScreenType);
        EXPECT_EQ(out.virtualMouseSwitch, c.expected.virtualMouseSwitch);
        EXPECT_EQ(out.capturePermissionState, c.expected.capturePermissionState);
        EXPECT_EQ(out.operationPermissionState, c.expected.operationPermissionState);
        EXPECT_EQ(out.controlAllowedState, c.expected.controlAllowedState);
        EXPECT_EQ(out.systemSoundSupport, c.expected.systemSoundSupport);
    }

    zq_pb::Message noSetting;
    // Calling the mutable accessor is enough to make the general part present. The metrics are
    // still refused, because the setting part is missing, and the preset -1 survives.
    noSetting.mutable_system_metrics()->mutable_general();
    SystemMetricsData out;
    EXPECT_FALSE(TextMessageHandler(noSetting).handleSystemMetrics(2, out, 1));
    EXPECT_EQ(out.privateScreenType, -1);

    bool flag = false;
    // Taken after the loop, so the bytes hold the last row's privacy fields along with the auto
    // lock set at the top.
    const std::string bytes = m.SerializeAsString();
    // The same gate as in the table: auto lock is not taken from a peer at level 1, even though
    // the bytes contain it.
    EXPECT_FALSE(TextMessageHandler::getAutoLockSetting(bytes, 1, flag));
    EXPECT_TRUE(TextMessageHandler::getAutoLockSetting(bytes, 2, flag));
    EXPECT_TRUE(flag);
    // Cleared because the call above left it true, which would hide a getter that writes nothing.
    flag = false;
    EXPECT_TRUE(TextMessageHandler::getPrivateScreenSetting(bytes, flag)); // the last case's switch
    EXPECT_TRUE(flag);
    // Every byte has the varint continuation bit set, so the first tag never ends and the bytes
    // cannot be parsed as a message.
    EXPECT_FALSE(TextMessageHandler::getPrivateScreenSetting("\xff\xff\xff", flag));
}

// An answer with its header and no payload; the caller adds the payload. The header is needed,
// since the int answers below are refused without one.
zq_pb::Message answer(int64_t id) {
    zq_pb::Message m;
    m.mutable_rpc_response()->mutable_response_header()->set_request_id(id);
    return m;
}

TEST(TextMessageHandler, RpcAnswers) {
    zq_pb::Message capture = answer(17);
    zq_pb::Error *e = capture.mutable_rpc_response()->mutable_capture_setting()->add_errors();
    e->set_error_code(3);
    e->set_error_message("busy");
    e->set_error_detail("screen 2");
    // The second error has a code only. It must still become an entry of its own, after the first.
    capture.mutable_rpc_response()->mutable_capture_setting()->add_errors()->set_error_code(4);
    RpcErrorCode codes;
    ASSERT_TRUE(TextMessageHandler(capture).handleRpcCaptureScreenSetting(codes));
    EXPECT_EQ(codes.seq_, 17);
    ASSERT_EQ(codes.errors.size(), 2u);
    EXPECT_EQ(codes.errors[0].errorMessage, "busy");
    EXPECT_EQ(codes.errors[0].errorDetail, "screen 2");
    EXPECT_EQ(codes.errors[1].errorCode, 4);

    zq_pb::Message remove = answer(9);
    // This answer has a single code instead of a list. It is delivered as a list of one entry with
    // empty texts, so callers can treat it like the capture answer.
    remove.mutable_rpc_response()->mutable_remove_virtual_display_rsp()->set_error_code(-2);
    RpcErrorCode removed;
    ASSERT_TRUE(TextMessageHandler(remove).handleRpcRemoveVirtualDisplay(removed));
    EXPECT_EQ(removed.seq_, 9);
    ASSERT_EQ(removed.errors.size(), 1u);
    EXPECT_EQ(removed.errors[0].errorCode, -2);
    EXPECT_TRUE(removed.errors[0].errorMessage.empty());

    zq_pb::Message privacy = answer(2);
    privacy.mutable_rpc_response()->mutable_private_screen_setting()->set_error_code(1);
    // 7 is not a known privacy type and comes out as -1, just as the unknown type does in the
    // system metrics. The requested type is known and maps to 2.
    privacy.mutable_rpc_response()->mutable_private_screen_setting()->set_cur_privacy_type(zq_pb::PrivateScreenType(7));
    privacy.mutable_rpc_response()->mutable_private_screen_setting()->set_req_privacy_type(zq_pb::PS_NORMAL_PRIVACY);
    PrivateScreenResponse ps;
    ASSERT_TRUE(TextMessageHandler(privacy).handleRpcPrivateScreenSetting(ps));
    EXPECT_EQ(ps.errorCode, 1);
    EXPECT_EQ(ps.curPrivacyType, -1);
    EXPECT_EQ(ps.reqPrivacyType, 2);

    // The int answers, each with its own payload.
    struct IntCase {
        const char *name;
        // fill puts one kind of payload into an answer and handle calls the method meant for it,
        // so the loop can run the same checks on each pair.
        std::function<void(zq_pb::RpcResponse &)> fill;
        std::function<bool(const TextMessageHandler &, int &)> handle;
    };
    const IntCase ints[] = {
        {"create virtual display",
         [](zq_pb::RpcResponse &r) { r.mutable_create_virtual_display_rsp()->set_error_code(11); },
         [](const TextMessageHandler &h, int &v) { return h.handleRpcCreateVirtualDisplay(v); }},
        {"mouse switch", [](zq_pb::RpcResponse &r) { r.mutable_mouse_switch_response()->set_error_code(11); },
         [](const TextMessageHandler &h, int &v) { return h.handleRpcMouseSwitch(v); }},
        {"quit super screen", [](zq_pb::RpcResponse &r) { r.mutable_quit_super_screen()->set_error_code(11); },
         [](const TextMessageHandler &h, int &v) { return h.handleRpcQuitSuperScreen(v); }},
        {"audio driver policy",
         [](zq_pb::RpcResponse &r) { r.mutable_virtual_audio_driver_policy_rsp()->set_error_code(11); },
         [](const TextMessageHandler &h, int &v) { return h.handleVirtualAudioDriverPolicyResponse(v); }},
    };
    for (const IntCase &c : ints) {
        SCOPED_TRACE(c.name);
        zq_pb::Message m = answer(1);
        // The payload goes into the answer that already has its header, as both must be present
        // for the call to succeed.
        c.fill(*m.mutable_rpc_response());
        int value = 0;
        EXPECT_TRUE(c.handle(TextMessageHandler(m), value));
        EXPECT_EQ(value, 11);
        // Without the header the answer is refused.
        m.mutable_rpc_response()->clear_response_header();
        // Neither the initial 0 nor the 11 still in the payload, so a refused call that writes its
        // output would be caught.
        value = -7;
        EXPECT_FALSE(c.handle(TextMessageHandler(m), value));
        EXPECT_EQ(value, -7);
        // Another answer is not taken for this one.
        EXPECT_FALSE(c.handle(TextMessageHandler(capture), value));
    }
}

TEST(TextMessageHandler, PluginAnswersAndNotifications) {
    zq_pb::Message query = answer(1);
    auto *q = query.mutable_rpc_response()->mutable_query_plugin_setting_rsp();
    q->set_plugin_id("p1");
    q->set_enable(true);
    q->set_error_code(2);
    zq_pb::Message update = answer(2);
    auto *u = update.mutable_rpc_response()->mutable_update_plugin_setting_rsp();
    u->set_plugin_id("p2");
    u->set_enable(true);
    u->set_error_code(3);
    // 2 to the power of 40 does not fit in 32 bits; a narrowing to 32 bits on the way would leave
    // 0.
    u->set_plugin_package_size(1ull << 40);
    zq_pb::Message install = answer(3);
    auto *i = install.mutable_rpc_response()->mutable_start_download_and_install_plugin_rsp();
    i->set_plugin_id("p3");
    i->set_error_code(4);

    // Used for the query and then for the update, so kind has to change from 1 to 2 and cannot be
    // left over.
    orvo_remote_plugin::PluginSettingRsp rsp;
    ASSERT_TRUE(TextMessageHandler(query).handleRpcQueryPluginSetting(rsp));
    EXPECT_EQ(rsp.kind, 1);
    EXPECT_EQ(rsp.pluginId, "p1");
    EXPECT_TRUE(rsp.enable);
    EXPECT_EQ(rsp.errorCode, 2);
    ASSERT_TRUE(TextMessageHandler(update).handleRpcUpdatePluginSetting(rsp));
    EXPECT_EQ(rsp.kind, 2);
    EXPECT_EQ(rsp.pluginPackageSize, 1ull << 40);
    // Filled beforehand to show that the handler writes just the fields its answer carries and
    // does not reset the record.
    orvo_remote_plugin::PluginSettingRsp preset;
    preset.enable = true;
    preset.pluginPackageSize = 5;
    ASSERT_TRUE(TextMessageHandler(install).handleRpcStartDownloadAndInstallPlugin(preset));
    EXPECT_EQ(preset.kind, 3);
    EXPECT_EQ(preset.pluginId, "p3");
    EXPECT_EQ(preset.errorCode, 4);
    EXPECT_TRUE(preset.enable); // the install answer carries neither
    EXPECT_EQ(preset.pluginPackageSize, 5u);
    // Both are plugin setting answers with similar fields, but the query payload must not pass for
    // an update.
    EXPECT_FALSE(TextMessageHandler(query).handleRpcUpdatePluginSetting(rsp));

    zq_pb::Message enable;
    // Notifications travel as requests from the peer, not as answers, and are accepted here
    // without a header.
    enable.mutable_rpc_request()->mutable_plugin_enable_notification_req()->set_plugin_id("e1");
    zq_pb::Message notify;
    notify.mutable_rpc_request()->mutable_plugin_notification_req()->set_plugin_id("n1");
    notify.mutable_rpc_request()->mutable_plugin_notification_req()->set_notification_type(6);
    // Shared by both notifications: kind 1 marks the enable one and kind 2 the general one.
    orvo_remote_plugin::PluginNotifyReq req;
    ASSERT_TRUE(TextMessageHandler(enable).handleRpcPluginEnableNotification(req));
    EXPECT_EQ(req.kind, 1);
    EXPECT_EQ(req.pluginId, "e1");
    ASSERT_TRUE(TextMessageHandler(notify).handleRpcPluginNotification(req));
    EXPECT_EQ(req.kind, 2);
    EXPECT_EQ(req.pluginId, "n1");
    EXPECT_EQ(req.notificationType, 6);
    // Two ways to be refused: this message is a request with the other payload, the next one has
    // no request part at all.
    EXPECT_FALSE(TextMessageHandler(notify).handleRpcPluginEnableNotification(req));
    EXPECT_FALSE(TextMessageHandler(query).handleRpcPluginNotification(req));
}

} // namespace
