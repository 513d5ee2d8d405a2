/*
 * Translates one protobuf message from the peer into plain structs for the rest of the client.
 * Each handler first checks which kind of message it holds and returns false, with its outputs
 * untouched, when the kind is not its own, so a caller can offer the message to one handler after
 * another. Handlers for RPC answers share the check in response(). On the way, several state
 * values outside their known range are mapped to 0 or -1, and the lists of screens, resolutions
 * and DPI values are cut to fixed caps. Two static functions at the end parse raw bytes themselves
 * and need no handler object.
 */
#include "modules/coreapp/control/model/guest_text_message_handler.h"

#include <algorithm>

#include "base/log/log.h"
#include "xbase/string_conv.h"

#define TMH_LOG_INFO LOG_INFO(LogModule::Global)
// The wide form is for lines that contain UTF-16 text, such as display names.
#define TMH_WLOG_INFO WLOG_INFO(LogModule::Global)

namespace guest {

namespace {

// Switches travel as 2 on, 1 off.
int switchValue(bool on) {
    // Neither result is 0, so a field that still holds 0 was not filled from a switch.
    return on ? 2 : 1;
}

// Anything but "rejected" and "allowed" is unknown.
int permissionValue(int state) {
    // A state of 3, for instance, comes out as 0 and is not passed on.
    return (state == 1 || state == 2) ? state : 0;
}

// Privacy types 0..3 are known; an unknown value is -1.
int privacyType(int type) {
    return (type >= 0 && type <= 3) ? type : -1;
}

// A name cut to the cap, never inside a surrogate pair.
std::u16string cappedName(const std::string &utf8) {
    // Converted before it is measured, because the cap counts UTF-16 units and not the bytes of
    // the UTF-8 text.
    std::u16string name = xbase::toWideString(utf8, xbase::kCodePageUtf8);
    if (name.size() > kMaxDisplayNameUnits) {
        size_t cut = kMaxDisplayNameUnits;
        // A high surrogate in the last place to be kept has its partner just past the cut. It is
        // dropped too, so the name ends up one unit shorter than the cap. The cap must be at least
        // 1 for this index to be valid.
        if (name[cut - 1] >= 0xD800 && name[cut - 1] <= 0xDBFF) {
            --cut;
        }
        name.resize(cut);
    }
    return name;
}

} // namespace

// The pixel size falls back to the plain size for each axis separately: width 1920 with
// pixel_width 0 gives 1920, with pixel_width 3840 it gives 3840.
ScreenRect WinRectToScreenRect(const zq_pb::WinRect &rect) {
    ScreenRect out;
    out.x = rect.left();
    out.y = rect.top();
    out.width = rect.width();
    out.height = rect.height();
    out.pixel_width = rect.pixel_width() != 0 ? rect.pixel_width() : rect.width();
    out.pixel_height = rect.pixel_height() != 0 ? rect.pixel_height() : rect.height();
    return out;
}

// Makes a one-line text for the log. Values 96 and 120 in dpis are appended as " 96 120" before
// the closing brace, and an empty name leaves just its label.
std::u16string ScreenDpiInfoToString(const ScreenDpiInfo &info) {
    std::u16string text = u"{ device_name:" + info.device_name + u" device_friendly_name:" + info.device_friendly_name +
                          u" cur_dpi : " + xbase::toWideString(std::to_string(info.cur_dpi), 0) + u" recommend_dpi : " +
                          xbase::toWideString(std::to_string(info.recommend_dpi), 0) + u" dpis : ";
    for (int dpi : info.dpis) {
        text += u" " + xbase::toWideString(std::to_string(dpi), 0);
    }
    return text + u"}";
}

// Fills in the numbers only. The names are still empty at this point, so the log line below shows
// them blank.
ScreenDpiInfo DpiScaleToScreenDpi(const zq_pb::DpiScale &dpiScale) {
    ScreenDpiInfo out;
    out.cur_dpi = dpiScale.current_dpi();
    out.recommend_dpi = dpiScale.recommended_dpi();
    // std::min needs two arguments of one type, so the cap has to stay an int like the size
    // protobuf returns. Values beyond the cap are dropped from the end.
    const int count = std::min(dpiScale.dpis_size(), kMaxDpiEntries);
    out.dpis.assign(dpiScale.dpis().begin(), dpiScale.dpis().begin() + count);
    TMH_WLOG_INFO << u"dpi_info:" << ScreenDpiInfoToString(out);
    return out;
}

SessionScreenInfo ScreenToScreenSource(const zq_pb::Screen &screen) {
    SessionScreenInfo out;
    out.id = screen.id();
    out.fps = screen.fps();
    out.is_primary = screen.is_primary_screen();
    out.video_track_index = screen.video_track_index();
    out.resolution_choose_type_ = screen.resolution_type();
    // This flag and the next come from the same field, so at most one of them is true; a screen of
    // any other type leaves both false.
    out.virtual_display_ = screen.screen_type() == zq_pb::ScreenType_Virtual;
    out.super_screen_ = screen.screen_type() == zq_pb::ScreenType_Super;
    // Every value except BS_NOT_BUILTIN counts as built in, including values added to the enum
    // later.
    out.builtin = screen.builtin_screen_type() != zq_pb::BS_NOT_BUILTIN;
    // Bounds the memory and time that one screen entry can cost, however many resolutions the
    // message lists.
    const int count = std::min(screen.resolutions_size(), kMaxResolutionsPerScreen);
    out.resolutions.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.resolutions.push_back(WinRectToScreenRect(screen.resolutions(i)));
    }
    // An absent rectangle reads as the default instance: all zeros.
    out.current_resolution = WinRectToScreenRect(screen.current_resolution());
    out.init_resolution = WinRectToScreenRect(screen.init_resolution());
    // Without a scale in the message, out.dpi keeps its default values.
    if (screen.has_dpi_scale()) {
        out.dpi = DpiScaleToScreenDpi(screen.dpi_scale());
    }
    // Must follow the block above: that assignment replaces the whole dpi struct and would wipe a
    // name set earlier.
    out.dpi.device_friendly_name = cappedName(screen.display_name());
    TMH_WLOG_INFO << u"display_name_:" << out.dpi.device_friendly_name << u" cur width:" << out.current_resolution.width
                  << u" cur height:" << out.current_resolution.height << u" pixel_width:"
                  << out.current_resolution.pixel_width << u" pixel_height:" << out.current_resolution.pixel_height
                  << u" resolution_choose_type_:" << out.resolution_choose_type_;
    return out;
}

// Keeps the order of the message and drops the screens beyond the cap.
std::vector<SessionScreenInfo> ScreenSourcesToScreenInfos(const zq_pb::ScreenSources &sources) {
    std::vector<SessionScreenInfo> out;
    const int count = std::min(sources.screens_size(), kMaxScreens);
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back(ScreenToScreenSource(sources.screens(i)));
    }
    return out;
}

// Returns the answer only if the message is an RPC response, has a header and is of the kind asked
// for; otherwise null. The header is required because some callers read the request id from it.
// The pointer leads into message_, so it must not be kept longer than that.
const zq_pb::RpcResponse *TextMessageHandler::response(zq_pb::RpcResponse::WhichCase which) const {
    if (message_.which_case() != zq_pb::Message::kRpcResponse) {
        return nullptr;
    }
    const zq_pb::RpcResponse &rsp = message_.rpc_response();
    if (!rsp.has_response_header() || rsp.which_case() != which) {
        return nullptr;
    }
    return &rsp;
}

bool TextMessageHandler::handleScreens(ConnectionScreenInfo &out) const {
    if (message_.which_case() != zq_pb::Message::kScreens) {
        return false;
    }
    const zq_pb::ScreenSources &sources = message_.screens();
    out.screens = ScreenSourcesToScreenInfos(sources);
    // Passed on as it was sent, without a look at the list, so it can name a screen that the cap
    // has left out.
    out.current_screen_id = sources.current_screen_id();
    TMH_LOG_INFO << "current_screen_id:" << out.current_screen_id << " screen size:" << out.screens.size();
    for (const SessionScreenInfo &screen : out.screens) {
        TMH_WLOG_INFO << u"screen_id:" << screen.id << u", video_track_index:" << screen.video_track_index;
    }
    return true;
}

// Each output is optional, and null means that the caller does not want it. The result tells only
// whether this was a quality report, so it is true even when all three are null. The bitrates go
// to the log and nowhere else.
bool TextMessageHandler::handleQosStatus(std::string *encoderType, std::string *captureType, int *videoQuality) const {
    if (message_.which_case() != zq_pb::Message::kReportQosStats) {
        return false;
    }
    const zq_pb::ReportQosStats &qos = message_.report_qos_stats();
    if (encoderType != nullptr) {
        *encoderType = qos.encoder_type();
    }
    if (captureType != nullptr) {
        *captureType = qos.capture_type();
    }
    if (videoQuality != nullptr) {
        *videoQuality = qos.video_quality();
    }
    TMH_LOG_INFO << "fast_bitrate:" << qos.fast_bitrate() << " general_bitrate:" << qos.general_bitrate()
                 << " hd_bitrate:" << qos.hd_bitrate() << " bluray_bitrate:" << qos.bluray_bitrate()
                 << " video_quality:" << qos.video_quality();
    return true;
}

// The values are copied as they are, with no range check, so the receiver has to cope with codes
// it does not know.
bool TextMessageHandler::handleReportError(ReportErrorInfo &out) const {
    if (message_.which_case() != zq_pb::Message::kReportError) {
        return false;
    }
    const zq_pb::ReportError &report = message_.report_error();
    TMH_LOG_INFO << "error_code:" << report.error_code() << " type_value:" << report.type_value();
    out.action = report.action();
    out.errorCode = report.error_code();
    out.message = report.error_msg();
    out.typeValue = report.type_value();
    return true;
}

// The two levels decide which settings are believed. At level 1 the mute fields are written and
// autoLock keeps what the caller had put there; from level 2 on autoLock is written as well.
// Settings without a level check are always written.
bool TextMessageHandler::handleSystemMetrics(int systemMetricsLevel, SystemMetricsData &out,
                                             int virtualMouseLevel) const {
    if (message_.which_case() != zq_pb::Message::kSystemMetrics || !message_.system_metrics().has_setting()) {
        return false;
    }
    const zq_pb::SystemMetrics &metrics = message_.system_metrics();
    const zq_pb::SettingMetric &setting = metrics.setting();
    // An unset bool reads as false in protobuf and would be reported as 1, off. The level check
    // avoids presenting that as the peer's real setting.
    if (systemMetricsLevel >= 1) {
        out.keepMute = switchValue(setting.keep_mute());
        out.permanentMute = switchValue(setting.mute_permanent());
    }
    if (systemMetricsLevel >= 2) {
        out.autoLock = switchValue(setting.auto_lock());
    }
    TMH_LOG_INFO << "private_screen_type:" << setting.private_screen_type()
                 << " private_screen:" << setting.private_screen();
    // Two encodings end in one field. Without a type the plain switch decides, giving 2 for on and
    // 1 for off; with a type, its own number is used and the switch is ignored.
    if (setting.private_screen_type() == zq_pb::PS_UNSPECIFIED) {
        out.privateScreenType = setting.private_screen() ? 2 : 1;
    } else {
        const int type = setting.private_screen_type();
        // Narrower than privacyType(): the accepted range starts at 1 and not at 0, since the
        // unspecified case has been dealt with above. A type of 4 gives -1.
        out.privateScreenType = (type >= 1 && type <= 3) ? type : -1;
    }
    // Unlike the mute and lock fields this one is written at any level: below 1 it is reported as
    // off, whatever the message says.
    out.virtualMouseSwitch = virtualMouseLevel < 1 ? 1 : switchValue(setting.virtual_mouse_switch());
    out.controlAllowedState = permissionValue(setting.control_allowed_state());
    out.capturePermissionState = permissionValue(setting.capture_permission_state());
    out.operationPermissionState = permissionValue(setting.operation_permission_state());
    // Without the general part systemSoundSupport keeps the caller's value; with it, anything
    // other than 1 or 2 is stored as 0.
    if (metrics.has_general()) {
        const int sound = metrics.general().system_sound_support();
        TMH_LOG_INFO << "system_sound_support:" << sound;
        out.systemSoundSupport = (sound == 1 || sound == 2) ? sound : 0;
    }
    return true;
}

// Returns true for any answer of this kind, even one that reports errors; the errors themselves
// are in the list, and seq_ tells which request it answers.
bool TextMessageHandler::handleRpcCaptureScreenSetting(RpcErrorCode &out) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kCaptureSetting);
    if (rsp == nullptr) {
        return false;
    }
    out.seq_ = rsp->response_header().request_id();
    TMH_LOG_INFO << "seq_:" << out.seq_;
    for (const zq_pb::Error &error : rsp->capture_setting().errors()) {
        // Appended without clearing, so the caller should pass an object whose list is empty.
        out.errors.push_back(RpcError{error.error_code(), error.error_message(), error.error_detail()});
    }
    return true;
}

// True means that this was the matching answer, not that the display was created; the outcome is
// in errorCode. The other handlers that return an error code work the same way.
bool TextMessageHandler::handleRpcCreateVirtualDisplay(int &errorCode) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kCreateVirtualDisplayRsp);
    if (rsp == nullptr) {
        return false;
    }
    errorCode = rsp->create_virtual_display_rsp().error_code();
    return true;
}

bool TextMessageHandler::handleRpcMouseSwitch(int &errorCode) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kMouseSwitchResponse);
    if (rsp == nullptr) {
        return false;
    }
    errorCode = rsp->mouse_switch_response().error_code();
    return true;
}

bool TextMessageHandler::handleRpcPluginEnableNotification(orvo_remote_plugin::PluginNotifyReq &out) const {
    // The plugin notices arrive as requests from the peer, not as answers, so response() cannot be
    // used and no header is checked.
    if (message_.which_case() != zq_pb::Message::kRpcRequest ||
        message_.rpc_request().which_case() != zq_pb::RpcRequest::kPluginEnableNotificationReq) {
        return false;
    }
    out.kind = 1;
    out.pluginId = message_.rpc_request().plugin_enable_notification_req().plugin_id();
    return true;
}

bool TextMessageHandler::handleRpcPluginNotification(orvo_remote_plugin::PluginNotifyReq &out) const {
    if (message_.which_case() != zq_pb::Message::kRpcRequest ||
        message_.rpc_request().which_case() != zq_pb::RpcRequest::kPluginNotificationReq) {
        return false;
    }
    const zq_pb::PluginNotificationRequest &req = message_.rpc_request().plugin_notification_req();
    // kind tells the receiver which of the two notices it has. Only this one fills
    // notificationType; the enable notice with kind 1 leaves it untouched.
    out.kind = 2;
    out.pluginId = req.plugin_id();
    out.notificationType = req.notification_type();
    return true;
}

bool TextMessageHandler::handleRpcPrivateScreenSetting(PrivateScreenResponse &out) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kPrivateScreenSetting);
    if (rsp == nullptr) {
        return false;
    }
    const zq_pb::PrivateScreenSettingResponse &setting = rsp->private_screen_setting();
    out.errorCode = setting.error_code();
    // Both types are mapped whatever the error code says: 0 to 3 pass through, and a value such as
    // 4 becomes -1.
    out.curPrivacyType = privacyType(setting.cur_privacy_type());
    out.reqPrivacyType = privacyType(setting.req_privacy_type());
    return true;
}

bool TextMessageHandler::handleRpcQueryPluginSetting(orvo_remote_plugin::PluginSettingRsp &out) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kQueryPluginSettingRsp);
    if (rsp == nullptr) {
        return false;
    }
    const zq_pb::QueryPluginSettingResponse &answer = rsp->query_plugin_setting_rsp();
    // The three plugin answers share one struct and differ by kind: 1 for a query, 2 for an
    // update, 3 for a download and install. This numbering is separate from that of
    // PluginNotifyReq.
    out.kind = 1;
    out.pluginId = answer.plugin_id();
    out.enable = answer.enable();
    out.errorCode = answer.error_code();
    return true;
}

bool TextMessageHandler::handleRpcQuitSuperScreen(int &errorCode) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kQuitSuperScreen);
    if (rsp == nullptr) {
        return false;
    }
    errorCode = rsp->quit_super_screen().error_code();
    return true;
}

bool TextMessageHandler::handleRpcRemoveVirtualDisplay(RpcErrorCode &out) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kRemoveVirtualDisplayRsp);
    if (rsp == nullptr) {
        return false;
    }
    out.seq_ = rsp->response_header().request_id();
    // Wraps the single code as a list entry so that the result has the same form as the capture
    // setting's. The entry is added for every code, 0 included, so look at the code and not at the
    // list's size.
    out.errors.push_back(RpcError{rsp->remove_virtual_display_rsp().error_code(), std::string(), std::string()});
    return true;
}

bool TextMessageHandler::handleRpcStartDownloadAndInstallPlugin(orvo_remote_plugin::PluginSettingRsp &out) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kStartDownloadAndInstallPluginRsp);
    if (rsp == nullptr) {
        return false;
    }
    const zq_pb::StartDownloadAndInstallPluginResponse &answer = rsp->start_download_and_install_plugin_rsp();
    // This answer carries neither the enable flag nor a package size, so those fields keep what
    // the caller had in them.
    out.kind = 3;
    out.pluginId = answer.plugin_id();
    out.errorCode = answer.error_code();
    return true;
}

bool TextMessageHandler::handleRpcUpdatePluginSetting(orvo_remote_plugin::PluginSettingRsp &out) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kUpdatePluginSettingRsp);
    if (rsp == nullptr) {
        return false;
    }
    const zq_pb::UpdatePluginSettingResponse &answer = rsp->update_plugin_setting_rsp();
    out.kind = 2;
    out.pluginId = answer.plugin_id();
    out.enable = answer.enable();
    out.errorCode = answer.error_code();
    // Only the update answer supplies the size; the handlers for the other two kinds do not touch
    // this field.
    out.pluginPackageSize = answer.plugin_package_size();
    return true;
}

bool TextMessageHandler::handleVirtualAudioDriverPolicyResponse(int &status) const {
    const zq_pb::RpcResponse *rsp = response(zq_pb::RpcResponse::kVirtualAudioDriverPolicyRsp);
    if (rsp == nullptr) {
        return false;
    }
    // The status handed out is the answer's error code, unchanged.
    status = rsp->virtual_audio_driver_policy_rsp().error_code();
    TMH_LOG_INFO << "Virtual audio driver policy excute status:" << status;
    return true;
}

bool TextMessageHandler::getAutoLockSetting(const std::string &data, int systemMetricsLevel, bool &out) {
    // The same level that handleSystemMetrics requires for autoLock. It is tested first, so a
    // lower level returns without the cost of parsing.
    if (systemMetricsLevel < 2) {
        return false;
    }
    zq_pb::Message message;
    // The order matters: the message is looked at only if parsing succeeded. Without the
    // has_setting() test, a missing setting would read as false and pass for a real "off".
    if (!message.ParseFromString(data) || message.which_case() != zq_pb::Message::kSystemMetrics ||
        !message.system_metrics().has_setting()) {
        return false;
    }
    out = message.system_metrics().setting().auto_lock();
    return true;
}

// Needs no level and reads only the plain switch, not private_screen_type. For a message with type
// 3 and the switch off it gives false, while handleSystemMetrics reports type 3.
bool TextMessageHandler::getPrivateScreenSetting(const std::string &data, bool &out) {
    zq_pb::Message message;
    if (!message.ParseFromString(data) || message.which_case() != zq_pb::Message::kSystemMetrics ||
        !message.system_metrics().has_setting()) {
        return false;
    }
    out = message.system_metrics().setting().private_screen();
    return true;
}

} // namespace guest
