// Every byte vector the wire contract quotes: the message built in C++ must
// serialize to exactly these bytes, and the bytes must parse back to an equal
// message. A wrong field number, type or label in a schema file shows up here.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "clipboard.pb.h"
#include "connect.pb.h"
#include "defines.pb.h"
#include "feature_flag.pb.h"
#include "general.pb.h"
#include "hex.h"
#include "input_event.pb.h"
#include "main.pb.h"
#include "notification.pb.h"
#include "port_mapping.pb.h"
#include "rpc_file_transfer.pb.h"
#include "rpc_main.pb.h"
#include "rpc_message.pb.h"
#include "zorb.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using zq_proto::test::fromHex;
using zq_proto::test::toHex;

// One row of the table: how to build a message in C++ and the exact bytes it must become. Rows
// come from wire and empty, are listed in wireCases, and reach
// SerializesToQuotedBytesAndParsesBack one at a time. That test builds the message, compares its
// bytes with the quoted ones, then parses the quoted bytes and compares the result with the built
// message, so both directions are held to the same text.
struct WireCase {
    std::string name;
    // A function and not a finished message, because gtest copies its parameters and a unique_ptr
    // cannot be copied. Each call builds a new message that the caller owns.
    std::function<std::unique_ptr<Message>()> build;
    // Expected bytes as hex text. An empty text is a real expectation: the message must serialize
    // to nothing.
    std::string hex;
};

// M is named by the row and Fill is deduced from its lambda. The lambda receives an empty M and
// sets only what the row is about, so every byte in the quoted text comes from a call visible in
// that row.
template <class M, class Fill> WireCase wire(std::string name, std::string hex, Fill fill) {
    // The lambda captures a copy of fill, not a reference, since it runs long after this function
    // has returned.
    return {std::move(name),
            [fill]() {
                auto m = std::make_unique<M>();
                fill(*m);
                // Hands the concrete message over as its base type, which lets rows of different
                // message types share one table.
                return std::unique_ptr<Message>(std::move(m));
            },
            std::move(hex)};
}

// For messages with nothing set. Fields left at their defaults write no bytes, so a response that
// reports success with zeros has length zero and its receiver must not take that for a missing
// answer.
template <class M> WireCase empty(std::string name) {
    return wire<M>(std::move(name), "", [](M &) {});
}

// Sets eleven levels, which the FeatureFlagOwnLevels row expects as fields 1 to 11 with the values
// 6, 3, 3, 2, 1, 2, 2, 3, 1, 1, 1. Changing any of the constants used here changes those bytes,
// and the row has to be updated with it. The order of the calls is free, since serializing follows
// field numbers.
zq_pb::FeatureFlag ownFeatureFlag() {
    zq_pb::FeatureFlag f;
    f.set_ff_capture_setting(zq_pb::FF_CAPTURE_SETTING_HDR);
    f.set_ff_simple_action(zq_pb::FF_SIMPLE_ACTION_STOP_STREAMING);
    f.set_ff_system_metrics(zq_pb::FF_SYSTEM_METRICS_SETTING_PRIVATE_SCREEN);
    f.set_ff_private_screen(zq_pb::FF_PRIVATE_SCREEN_ENHANCED_PRIVACY);
    f.set_ff_update_acquire(zq_pb::FF_UPDATE_ACQUIRE_INIT_VERION);
    f.set_ff_file_transfer_ftp(zq_pb::FF_FILE_TRANSFER_FTP_LIST_COMPRESS);
    f.set_ff_file_transfer_ftp2(zq_pb::FF_FILE_TRANSFER_FTP2_SPEEDY);
    f.set_ff_clipboard(zq_pb::FF_CLIPBOARD_SUPPORT_TEXT_CHANGE);
    f.set_ff_qos_stat(zq_pb::FF_QOS_STAT_INIT_VERION);
    f.set_ff_zorb_control(zq_pb::FF_ZORB_CONTROL_INIT_VERION);
    f.set_ff_virtual_mouse_device(zq_pb::FF_VIRTUAL_MOUSE_DEVICE_INIT_VERION);
    return f;
}

// Nine bytes of seven one-bits each cover 63 bits and the final 01 covers the last. Negative int32
// and enum values are widened to 64 bits before encoding, so -1 costs ten bytes in these fields
// too.
const char kMinusOne[] = "ff ff ff ff ff ff ff ff ff 01";

// Rows are grouped by area. Quoted bytes must be in field-number order, because that is how
// protobuf writes them whatever the order of the setters. The map rows hold a single entry each,
// since the order of several map entries is not fixed. Rows with an empty text beside a set call,
// such as set_dpr(0.0), show that a zero is omitted, while 28 00 for SimpleAction's value shows a
// field with presence whose zero is written.
std::vector<WireCase> wireCases() {
    using namespace zq_pb;
    // A std::string copy lets the rows write "08 " + m1; two character arrays cannot be joined
    // with a plus.
    const std::string m1 = kMinusOne;
    return {
        // RPC envelope
        wire<RpcRequest>("RpcRequestClip", "0a 02 08 01 4a 00",
                         [](RpcRequest &m) {
                             // 0a 02 is field 1 with two bytes, and 08 01 inside it is the id.
                             m.mutable_request_header()->set_request_id(1);
                             // Calling the mutable_ accessor is enough to select the member, with
                             // nothing set in it. It is written as 4a 00, field 9 with length
                             // zero, and that empty member is what tells the peer which request
                             // this is.
                             m.mutable_clip_request();
                         }),
        wire<RpcResponse>("RpcResponseClip", "0a 02 08 01 2a 00",
                          [](RpcResponse &m) {
                              m.mutable_response_header()->set_request_id(1);
                              // The response to the same call sits under another number: 2a is
                              // field 5, where the request used 9. The two messages number their
                              // members separately.
                              m.mutable_clip_response();
                          }),
        wire<RpcRequest>("RpcRequestHeaderWithIdZero", "0a 00", [](RpcRequest &m) { m.mutable_request_header(); }),
        empty<RpcRequest>("RpcRequestEmpty"),
        wire<RpcRequest>("RpcRequestQuitSuperScreen", "72 00", [](RpcRequest &m) { m.mutable_quit_super_screen(); }),
        wire<RpcRequest>("RpcRequestQuickLaunchScan", "ba 01 00",
                         [](RpcRequest &m) { m.mutable_quick_launch_scan_req(); }),
        wire<RpcRequest>("RpcRequestUpdateScreenSaver", "ca 01 00",
                         [](RpcRequest &m) { m.mutable_update_screen_saver_req(); }),
        wire<RpcRequest>("RpcRequestVirtualAudioPolicyClose", "aa 01 00",
                         [](RpcRequest &m) { m.mutable_virtual_audio_driver_policy_req()->set_policy(0); }),
        wire<RpcRequest>("RpcRequestLastSelectedMemberWins", "4a 00",
                         [](RpcRequest &m) {
                             // This value must leave no trace: selecting clip_request next clears
                             // the whole capture_setting member, and only 4a 00 remains.
                             m.mutable_capture_setting()->set_screen_id(3);
                             m.mutable_clip_request();
                         }),
        wire<RpcResponse>("RpcResponseNegativeIdTakesTenBytes", "0a 0b 08 80 80 80 80 f8 ff ff ff ff 01",
                          [](RpcResponse &m) { m.mutable_response_header()->set_request_id(-2147483648LL); }),

        // Top-level message
        wire<zq_pb::Message>("MessageRpcRequest", "aa 01 06 0a 02 08 01 4a 00",
                             [](zq_pb::Message &m) {
                                 // aa 01 is 0x2a + 128 = 170 = 21 * 8 + 2, field 21. The 06 after
                                 // it counts the six inner bytes, which are the same as in the
                                 // RpcRequestClip row.
                                 m.mutable_rpc_request()->mutable_request_header()->set_request_id(1);
                                 m.mutable_rpc_request()->mutable_clip_request();
                             }),
        wire<zq_pb::Message>("MessageRpcResponse", "b2 01 06 0a 02 08 01 2a 00",
                             [](zq_pb::Message &m) {
                                 // b2 01 is 0x32 + 128 = 178 = 22 * 8 + 2, field 22, so a response
                                 // is told from a request by its tag at the top level.
                                 m.mutable_rpc_response()->mutable_response_header()->set_request_id(1);
                                 m.mutable_rpc_response()->mutable_clip_response();
                             }),
        wire<zq_pb::Message>("MessageSeqAndTimestamp", "08 2a 10 ac 02",
                             [](zq_pb::Message &m) {
                                 m.set_seq(42);
                                 // 300 is 2 * 128 + 44. The low seven bits go first with the
                                 // continuation bit added, 44 + 128 = ac, followed by 02. The 42
                                 // above is below 128 and takes a single byte, 2a.
                                 m.set_timestamp(300);
                             }),
        empty<zq_pb::Message>("MessageEmpty"),
        wire<zq_pb::Message>("MessageLastSelectedMemberWins", "da 01 00",
                             [](zq_pb::Message &m) {
                                 // Even a member with content is dropped when another is selected:
                                 // the text x does not appear in the bytes.
                                 m.mutable_simple_action()->set_args("x");
                                 m.mutable_port_mapping_frame();
                             }),

        // Clipboard protocol
        wire<ClipboardRequest>("ClipboardRequestEmptyFormatList", "0a 00",
                               [](ClipboardRequest &m) { m.mutable_format_list(); }),
        wire<ClipboardRequest>("ClipboardRequestEmptyAutoSaveComplete", "42 00",
                               [](ClipboardRequest &m) { m.mutable_auto_save_complete(); }),
        wire<ClipboardResponse>("ClipboardResponseEmptyAutoSaveCompleteResponse", "42 00",
                                [](ClipboardResponse &m) { m.mutable_auto_save_complete_response(); }),
        wire<ClipboardFormat>("ClipboardFormatUnicodeText", "08 0d", [](ClipboardFormat &m) { m.set_id(13); }),
        wire<ClipboardFormatListRequest>("FormatListAutoSaveToDownloads", "10 01 1a 00",
                                         [](ClipboardFormatListRequest &m) {
                                             m.set_has_action(1);
                                             // An empty sub-message used as a marker: its
                                             // presence, 1a 00, is the information.
                                             m.mutable_auto_save();
                                         }),
        wire<DragDropOleDrop>("OleDropNegativeZeroIsWritten", "09 00 00 00 00 00 00 00 80",
                              [](DragDropOleDrop &m) { m.set_target_x(-0.0); }),
        wire<DragDropOleDrop>("OleDropPositiveZeroIsNotWritten", "", [](DragDropOleDrop &m) { m.set_target_x(0.0); }),
        wire<ClipboardFileContentsRequest>("FileContentsSizeQuery", "08 01 18 01 28 08",
                                           [](ClipboardFileContentsRequest &m) {
                                               m.set_task_id(1);
                                               // This zero and the one for pos_offset write
                                               // nothing, so only fields 1, 3 and 5 appear. The
                                               // reader gets 0 for both from the defaults and
                                               // cannot tell them from fields that were never set.
                                               m.set_list_index(0);
                                               m.set_flags(1);
                                               m.set_pos_offset(0);
                                               m.set_requested_len(8);
                                           }),
        wire<ClipboardFileContentsResponse>("FileContentsSizeAnswer", "08 01 12 08 05 00 00 00 00 00 00 00 18 01",
                                            [](ClipboardFileContentsResponse &m) {
                                                m.set_task_id(1);
                                                // The explicit length 8 is needed because the text
                                                // holds zero bytes; without it the string would end
                                                // after the first byte. On the wire this is 12 08
                                                // and then the eight bytes as they are.
                                                m.set_data(std::string("\x05\0\0\0\0\0\0\0", 8));
                                                // Success is the nonzero value 1 here and is
                                                // therefore written as 18 01. A reader that sees no
                                                // err field has a 0, which is not success.
                                                m.set_err(CB_SUCCEEDED);
                                            }),
        wire<ClipboardFormatDataConfirm>("FormatDataConfirmFailed", "08 02",
                                         [](ClipboardFormatDataConfirm &m) { m.set_err(CB_FAILED); }),
        wire<ClipboardFormatDataConfirm>(
            "FormatDataConfirmErrMinusOne", "08 " + m1,
            [](ClipboardFormatDataConfirm &m) { m.set_err(static_cast<ClipboardError>(-1)); }),

        // Shared enumerations and screen resolution
        empty<ScreenResolution>("ScreenResolutionZero"),
        wire<ScreenResolution>("ScreenResolutionFullHd", "08 80 0f 10 b8 08",
                               [](ScreenResolution &m) {
                                   // 1920 is 15 * 128 + 0, so 80 0f.
                                   m.set_width(1920);
                                   // 1080 is 8 * 128 + 56, and 56 + 128 = b8, so b8 08.
                                   m.set_height(1080);
                               }),
        wire<ScreenResolution>("ScreenResolutionNegativeWidth", "08 " + m1,
                               [](ScreenResolution &m) { m.set_width(-1); }),

        // Feature flags
        wire<FeatureFlag>("FeatureFlagOwnLevels", "08 06 10 03 18 03 20 02 28 01 30 02 38 02 40 03 48 01 50 01 58 01",
                          [](FeatureFlag &m) { m = ownFeatureFlag(); }),
        empty<FeatureFlag>("FeatureFlagAllZero"),
        wire<ConnectOptions>("ConnectOptionsEmptyFeatureFlagPresent", "5a 00",
                             [](ConnectOptions &m) { m.mutable_feature_flag(); }),
        wire<SimpleAction>("SimpleActionEmptyFeatureFlagPresent", "22 00",
                           [](SimpleAction &m) { m.mutable_feature_flag(); }),

        // System-state notifications
        empty<SystemStateChange>("SystemStateChangeEmpty"),
        wire<SystemStateChange>("PermissionStateFalse", "1a 00",
                                [](SystemStateChange &m) { m.mutable_permission_state()->set_assistant(false); }),
        wire<SystemStateChange>("PermissionStateTrue", "1a 02 08 01",
                                [](SystemStateChange &m) { m.mutable_permission_state()->set_assistant(true); }),
        wire<CursorShape>("CursorShapeScalesNegativeZero", "39 00 00 00 00 00 00 00 80 41 00 00 00 00 00 00 00 80",
                          [](CursorShape &m) {
                              // Minus zero is not all zero bits, so it is not treated as the
                              // default and takes a tag and eight bytes. The 80 comes last because
                              // doubles are sent lowest byte first and the sign is the top bit.
                              // Tags 39 and 41 are fields 7 and 8 with eight-byte values.
                              m.set_coordinate_x_scale(-0.0);
                              m.set_coordinate_y_scale(-0.0);
                          }),
        wire<CursorShape>("CursorShapeBytesNotUtf8", "2a 03 ff ff c3",
                          [](CursorShape &m) { m.set_byte_value("\xff\xff\xc3"); }),
        wire<QuerySystemState>("QuerySystemStateNone", "",
                               [](QuerySystemState &m) { m.set_id(QuerySystemState::SS_ID_NONE); }),

        // Connect options
        wire<ConnectOptions>("ConnectOptionsTypeValueMinusOne", "10 " + m1,
                             [](ConnectOptions &m) { m.set_type_value(-1); }),
        empty<ConnectOptions>("ConnectOptionsDefault"),
        wire<ConnectOptions>("ConnectOptionsEmptyCaptureParams", "1a 00",
                             [](ConnectOptions &m) { m.mutable_capture_params(); }),
        wire<ConnectOptions>("ConnectOptionsTwoDecoderCaps", "22 02 08 3c 22 02 10 02",
                             [](ConnectOptions &m) {
                                 // Each add_ call appends a new element and returns a pointer to
                                 // it. The 60 goes into the first element only, as 22 02 08 3c.
                                 m.add_decoder_cap_list()->set_fps(60);
                                 // A second element, not a change to the first: it has its own tag
                                 // and length, 22 02 10 02. Lists of messages are not packed,
                                 // unlike the number lists further down.
                                 m.add_decoder_cap_list()->set_codec_type(CodecType_H265);
                             }),

        // Remote capture and display settings
        empty<QuitSuperScreenRequest>("QuitSuperScreenRequest"),
        empty<UpdateScreenSaverRequest>("UpdateScreenSaverRequest"),
        empty<VirtualMouseSwitchResponse>("VirtualMouseSwitchResponseOk"),
        empty<CreateVirtualDisplayResponse>("CreateVirtualDisplayResponseOk"),
        empty<RemoveVirtualDisplayResponse>("RemoveVirtualDisplayResponseOk"),
        empty<QuitSuperScreenResponse>("QuitSuperScreenResponseOk"),
        empty<SendVideoTrackResponse>("SendVideoTrackResponseOk"),
        empty<SendFlipScreenResponse>("SendFlipScreenResponseOk"),
        empty<UpdateScreenSaverResponse>("UpdateScreenSaverResponseOk"),
        wire<CaptureSettingRequest>("CaptureSettingFps60", "08 02 90 01 3c",
                                    [](CaptureSettingRequest &m) {
                                        // FPS_60 is a code on the wire, written as 08 02, and not
                                        // the number 60.
                                        m.set_fps(FPS_60);
                                        // The plain count goes in another field as 3c, which is
                                        // 60. Its tag takes two bytes, 90 01, because field
                                        // numbers from 16 up no longer fit in one: 18 * 8 = 144 =
                                        // 0x10 + 128.
                                        m.set_fpscount(60);
                                    }),
        wire<CaptureSettingRequest>("CaptureSettingPixelWidth", "80 01 80 0f",
                                    [](CaptureSettingRequest &m) { m.set_resolution_pixel_width(1920); }),
        wire<CaptureSettingRequest>("CaptureSettingScreenIdMinusOne", "20 " + m1,
                                    [](CaptureSettingRequest &m) { m.set_screen_id(-1); }),
        wire<CaptureSettingRequest>("CaptureSettingUnlistedFps", "08 07",
                                    [](CaptureSettingRequest &m) { m.set_fps(static_cast<FPS>(7)); }),
        wire<SendFlipScreenResponse>("OneFieldResponseMinusOne", "08 " + m1,
                                     [](SendFlipScreenResponse &m) { m.set_error_code(-1); }),
        wire<RemoveVirtualDisplayRequest>("RemoveVirtualDisplayPacked", "0a 02 01 02",
                                          [](RemoveVirtualDisplayRequest &m) {
                                              // The two ids share one tag and one length, 0a 02 01
                                              // 02. A list with no elements would write nothing.
                                              m.add_screen_id(1);
                                              m.add_screen_id(2);
                                          }),
        wire<SendVideoTrackRequest>("SendVideoTrackZeroElementWritten", "0a 01 00",
                                    [](SendVideoTrackRequest &m) { m.add_video_track_index(0); }),
        wire<CreateVirtualDisplayRequest>("CreateVirtualDisplayFullHd", "0a 06 08 80 0f 10 b8 08 10 01",
                                          [](CreateVirtualDisplayRequest &m) {
                                              // Returns the new element, which stays owned by the
                                              // message. The six bytes set through it are the ones
                                              // quoted for ScreenResolutionFullHd, placed behind
                                              // 0a 06.
                                              auto *r = m.add_local_resolution();
                                              r->set_width(1920);
                                              r->set_height(1080);
                                              // Written after the list as 10 01. The count is a
                                              // separate field and is not derived from the number
                                              // of resolutions.
                                              m.set_virtual_display_count(1);
                                          }),
        wire<CaptureSettingResponse>("CaptureSettingResponseOneDefaultError", "0a 00",
                                     [](CaptureSettingResponse &m) { m.add_errors(); }),
        empty<CaptureSettingResponse>("CaptureSettingResponseNoErrors"),
        wire<PrivateScreenSettingRequest>(
            "PrivateScreenEnhanced", "10 03",
            [](PrivateScreenSettingRequest &m) { m.set_privacy_type(PS_ENHANCED_PRIVACY); }),
        wire<PrivateScreenSettingRequest>("PrivateScreenOlderEnable", "08 01",
                                          [](PrivateScreenSettingRequest &m) { m.set_enable(true); }),

        // Plugins, virtual audio driver, quick launch
        wire<UpdatePluginSettingRequest>("UpdatePluginEnable", "0a 03 61 62 63 10 01",
                                         [](UpdatePluginSettingRequest &m) {
                                             // The text is written as its length and then its
                                             // bytes, 03 61 62 63, with no terminator.
                                             m.set_plugin_id("abc");
                                             m.set_enable(true);
                                         }),
        wire<UpdatePluginSettingRequest>("UpdatePluginDisable", "0a 03 61 62 63",
                                         [](UpdatePluginSettingRequest &m) {
                                             m.set_plugin_id("abc");
                                             // False is the default and leaves no bytes, so
                                             // switching a plugin off looks the same on the wire
                                             // as never setting the field. The receiver has to
                                             // read absence as off.
                                             m.set_enable(false);
                                         }),
        wire<PluginNotificationRequest>("PluginNotification", "0a 03 61 62 63 10 02",
                                        [](PluginNotificationRequest &m) {
                                            m.set_plugin_id("abc");
                                            // Shares the layout of the two rows above, with a
                                            // number where they have a flag. The bytes do not say
                                            // which message they belong to; that comes from the
                                            // enclosing member.
                                            m.set_notification_type(2);
                                        }),
        wire<UpdatePluginSettingResponse>("UpdatePluginPackageSize", "10 80 80 40",
                                          [](UpdatePluginSettingResponse &m) { m.set_plugin_package_size(1048576); }),
        wire<VirtualAudioDriverPolicyRequest>("AudioPolicyOpen", "08 01",
                                              [](VirtualAudioDriverPolicyRequest &m) { m.set_policy(1); }),
        empty<VirtualAudioDriverPolicyRequest>("AudioPolicyClose"),
        empty<QuickLaunchScanRequest>("QuickLaunchScanRequest"),
        wire<QuickLaunchScanResponse>("QuickLaunchOneEmptyApp", "1a 00",
                                      [](QuickLaunchScanResponse &m) { m.add_apps(); }),
        wire<QuickLaunchScanResponse>("QuickLaunchOneApp", "1a 05 0a 03 61 62 63",
                                      [](QuickLaunchScanResponse &m) { m.add_apps()->set_app_key("abc"); }),
        wire<QuickLaunchAppIconResponse>(
            "QuickLaunchIconBytes", "22 02 00 ff",
            [](QuickLaunchAppIconResponse &m) { m.set_byte_value(std::string("\x00\xff", 2)); }),

        // File transfer
        empty<FileTransferFtpRequest>("FtpRequestNoMember"),
        empty<FileTransferFtpResponse>("FtpResponseNoMember"),
        wire<TaskId>("TaskIdWholeTask", "08 07 10 " + m1,
                     [](TaskId &m) {
                         m.set_task_id(7);
                         // -1 is sent as the ten bytes of m1 after the tag 10, while index 0 would
                         // be omitted. The two stay distinct for the reader.
                         m.set_file_index(-1);
                     }),
        wire<FileTransferSendRequest>("SendRequestEmptyListData", "12 01 61",
                                      [](FileTransferSendRequest &m) {
                                          m.set_path("a");
                                          // Setting an empty value has no effect on the wire, so
                                          // only 12 01 61, the path, is left.
                                          m.set_list_data("");
                                      }),
        wire<RpcRequest>("RpcRequestFileTransfer", "0a 02 08 05 42 02 52 00",
                         [](RpcRequest &m) {
                             m.mutable_request_header()->set_request_id(5);
                             // One chained call selects two nested oneof members. The inner
                             // read_dir gives 52 00, and the outer field 8 wraps it as 42 02 52
                             // 00.
                             m.mutable_file_transfer_ftp_request()->mutable_read_dir();
                         }),
        wire<RpcResponse>("RpcResponseFileTransfer", "0a 02 08 05 22 02 3a 00",
                          [](RpcResponse &m) {
                              m.mutable_response_header()->set_request_id(5);
                              // The answer repeats the id 5 from its header and nests the same
                              // way: 3a 00 inside 22 02.
                              m.mutable_file_transfer_ftp_response()->mutable_file_directory();
                          }),

        // Emulator integration
        wire<ZorbControl>("ZorbControlShutdown", "0a 02 01 02 10 01",
                          [](ZorbControl &m) {
                              // Small numbers in a packed list take one byte each, so 1 and 2
                              // become 0a 02 01 02.
                              m.add_list_vm_index(1);
                              m.add_list_vm_index(2);
                              // Written as 10 01. The launch type is 0 and writes nothing, which
                              // is why the ZorbControlLaunchNoIndices row is empty.
                              m.set_type(ZorbControl::kZorbControlShutdown);
                          }),
        wire<ZorbOperate>("ZorbOperateControl", "12 06 0a 02 01 02 10 01",
                          [](ZorbOperate &m) {
                              m.mutable_control()->add_list_vm_index(1);
                              // mutable_control() returns the same sub-message on every call while
                              // control stays selected, so this adds a second index and does not
                              // start over.
                              m.mutable_control()->add_list_vm_index(2);
                              m.mutable_control()->set_type(ZorbControl::kZorbControlShutdown);
                          }),
        wire<zq_pb::Message>("MessageZorbControl", "32 08 12 06 0a 02 01 02 10 01",
                             [](zq_pb::Message &m) {
                                 // Fetches the pointer once and uses it for all three settings.
                                 // Selecting a different member of zorb_operate would destroy the
                                 // object it points to. The lengths nest: 06 for the control, plus
                                 // its two-byte prefix 12 06, gives the 08 after 32.
                                 auto *c = m.mutable_zorb_operate()->mutable_control();
                                 c->add_list_vm_index(1);
                                 c->add_list_vm_index(2);
                                 c->set_type(ZorbControl::kZorbControlShutdown);
                             }),
        wire<ZorbControl>("ZorbControlLaunchNoIndices", "",
                          [](ZorbControl &m) { m.set_type(ZorbControl::kZorbControlLaunch); }),
        empty<ZorbOperate>("ZorbOperateNoMember"),
        wire<zq_pb::Message>("MessageEmptyZorbOperate", "32 00", [](zq_pb::Message &m) { m.mutable_zorb_operate(); }),
        wire<ZorbSetting>("ZorbSettingRangePresentEmpty", "32 00", [](ZorbSetting &m) { m.mutable_setting_range(); }),
        empty<ZorbSetting>("ZorbSettingRangeAbsent"),
        wire<ZorbPlayerList>("ZorbPlayerListPacked", "1a 02 00 03",
                             [](ZorbPlayerList &m) {
                                 // A zero in a list is written, here as the 00 in 1a 02 00 03.
                                 // Leaving it out would shift the later elements.
                                 m.add_list_vm_index(0);
                                 m.add_list_vm_index(3);
                             }),
        wire<ZorbSetting>("ZorbSettingMapEntry", "22 06 0a 01 61 12 01 62",
                          [](ZorbSetting &m) { (*m.mutable_map_key_value())["a"] = "b"; }),
        wire<ZorbSetting>("ZorbSettingMapEntryEmptyValue", "22 05 0a 01 61 12 00",
                          [](ZorbSetting &m) { (*m.mutable_map_key_value())["a"] = ""; }),
        wire<ZorbNotifySimple>("ZorbNotifyVmIndexMinusOne", "08 " + m1,
                               [](ZorbNotifySimple &m) { m.set_vm_index(-1); }),
        wire<ZorbControl>("ZorbControlUnlistedType", "10 09",
                          [](ZorbControl &m) { m.set_type(static_cast<ZorbControl_enumType>(9)); }),

        // General session control
        wire<SimpleAction>("SimpleActionEchoRequest", "",
                           [](SimpleAction &m) { m.set_action(SimpleAction::ACTION_TYPE_ECHO_REQUEST); }),
        wire<zq_pb::Message>(
            "MessageEchoRequest", "1a 00",
            [](zq_pb::Message &m) { m.mutable_simple_action()->set_action(SimpleAction::ACTION_TYPE_ECHO_REQUEST); }),
        wire<SimpleAction>("SimpleActionValueZeroWritten", "28 00", [](SimpleAction &m) { m.set_value(0); }),
        wire<SimpleAction>("SimpleActionKeyToggleReplacesFeatureFlag", "1a 04 08 01 10 02",
                           [](SimpleAction &m) {
                               // Selected first so that the next line has something to replace;
                               // the expected bytes contain no field 4.
                               m.mutable_feature_flag()->set_ff_clipboard(1);
                               m.mutable_key_toggle()->set_key_type(ActionKeyToggle::CAPS_LOCK);
                               // This does not replace the toggle made above but fills it further,
                               // so key type 1 and state 2 end up together in 1a 04 08 01 10 02.
                               m.mutable_key_toggle()->set_toggle(ActionKeyToggle::ON);
                           }),
        wire<CaptureChange>("CaptureChangeNone", "08 63",
                            [](CaptureChange &m) { m.set_capture_type(CaptureChange::CT_NONE); }),
        wire<DpiScale>("DpiScalePacked", "1a 04 64 7d 96 01",
                       [](DpiScale &m) {
                           m.add_dpis(100);
                           m.add_dpis(125);
                           // 150 is 128 + 22, so it takes two bytes, 96 01. The packed length
                           // counts bytes and not elements: three values, length 04.
                           m.add_dpis(150);
                       }),
        wire<SystemMetrics>("SystemMetricsQuery", "0a 02 01 02",
                            [](SystemMetrics &m) {
                                // Enum lists are packed like number lists: the values 1 and 2 give
                                // 0a 02 01 02.
                                m.add_metrics(SystemMetrics::METRIC_GENERAL);
                                m.add_metrics(SystemMetrics::METRIC_SETTING);
                            }),
        wire<Screen>("ScreenDprNegativeZero", "41 00 00 00 00 00 00 00 80", [](Screen &m) { m.set_dpr(-0.0); }),
        wire<Screen>("ScreenDprZeroOmitted", "", [](Screen &m) { m.set_dpr(0.0); }),

        // Port mapping and input events
        wire<PortMappingFrame>("PortMappingSynEmpty", "",
                               [](PortMappingFrame &m) { m.set_type(PortMappingFrame::SYN); }),
        wire<zq_pb::Message>("MessagePortMappingSyn", "da 01 00",
                             [](zq_pb::Message &m) { m.mutable_port_mapping_frame(); }),
        wire<PortMappingFrame>("PortMappingFin", "10 01 18 02 20 01",
                               [](PortMappingFrame &m) {
                                   m.set_rule_id(1);
                                   m.set_stream_id(2);
                                   // FIN is 1 and is written as 20 01. SYN is 0 and writes
                                   // nothing, so an empty frame is read as a SYN; the
                                   // PortMappingSynEmpty row fixes that.
                                   m.set_type(PortMappingFrame::FIN);
                               }),
        wire<PortMappingFrame>("PortMappingDataBinary", "10 01 18 01 20 02 2a 03 00 ff c3",
                               [](PortMappingFrame &m) {
                                   m.set_rule_id(1);
                                   m.set_stream_id(1);
                                   m.set_type(PortMappingFrame::DATA);
                                   // The first payload byte is zero, so without the length 3 the
                                   // string would be empty. The bytes ff and c3 are not valid
                                   // UTF-8 together, which a bytes field allows.
                                   m.set_payload(std::string("\x00\xff\xc3", 3));
                               }),
        wire<TouchEventPoint>("TouchPointNegativeZero", "15 00 00 00 80", [](TouchEventPoint &m) { m.set_x(-0.0f); }),
        wire<TouchEventPoint>("TouchPointZeroOmitted", "", [](TouchEventPoint &m) { m.set_x(0.0f); }),
        wire<InputEvent>("InputEventEmptyTouch", "0a 00", [](InputEvent &m) { m.mutable_touch_event(); }),
    };
}

// Used by gtest to show the row when a test fails. It is found through the namespace of WireCase
// and must stay beside it.
void PrintTo(const WireCase &c, std::ostream *os) {
    *os << c.name << " [" << c.hex << "]";
}

// Holds no setup of its own; it only ties the row type to the test below.
class WireBytes : public ::testing::TestWithParam<WireCase> {};

// Checks both directions against the quoted bytes and not against each other. A field number that
// is wrong in the schema would survive a plain round trip, since writer and reader would share the
// mistake.
TEST_P(WireBytes, SerializesToQuotedBytesAndParsesBack) {
    const WireCase &c = GetParam();
    const std::unique_ptr<Message> built = c.build();
    std::string bytes;
    ASSERT_TRUE(built->SerializeToString(&bytes));
    // EXPECT lets the parsing half run after a mismatch, so one run shows whether the schema fails
    // in one direction or in both. The quoted text passes through fromHex and toHex to give both
    // sides the same form.
    EXPECT_EQ(toHex(bytes), toHex(fromHex(c.hex)));

    // A new empty message of the same type as the built one, so nothing set while building can
    // leak into the comparison.
    std::unique_ptr<Message> parsed(built->New());
    // Parses the quoted text, not the bytes produced above. ASSERT stops here on failure, as
    // comparing a partly parsed message would tell nothing.
    ASSERT_TRUE(parsed->ParseFromString(fromHex(c.hex)));
    // Compares field by field, including whether sub-messages are present. On failure the parsed
    // message is printed in text form.
    EXPECT_TRUE(MessageDifferencer::Equals(*built, *parsed)) << parsed->DebugString();
    // Closes a gap in the comparison above, where -0.0 and 0.0 count as equal. Writing the parsed
    // message again shows that the sign bit survived the parse.
    EXPECT_EQ(toHex(parsed->SerializeAsString()), toHex(fromHex(c.hex)));
}

// Uses the row's name as the test's suffix, for example
// Quoted/WireBytes.SerializesToQuotedBytesAndParsesBack/RpcRequestClip. Names must be unique in
// this table and made of letters, digits and underscores, or gtest refuses to register them.
INSTANTIATE_TEST_SUITE_P(Quoted, WireBytes, ::testing::ValuesIn(wireCases()),
                         [](const ::testing::TestParamInfo<WireCase> &info) { return info.param.name; });

} // namespace
