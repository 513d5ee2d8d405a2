// The schema as the descriptors see it: the embedded descriptor sizes that the
// peers' compiler produces for the same declarations, the declaration order
// that fixes descriptor indices, and the misspelt names the peers depend on.
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "general.pb.h"
#include "input_event.pb.h"
#include "main.pb.h"
#include "port_mapping.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Each size is the byte length of the serialized file descriptor that protoc embeds in the
// generated code. A longer name or an added field changes it, while comments in the .proto do not
// count. Swapping two top-level messages keeps the length, so order is left to the tests below.
TEST(EmbeddedDescriptor, SizesMatchThePeersSchema) {
    EXPECT_EQ(descriptor_table_general_2eproto.size, 5354);
    // Generated symbols write the punctuation of a file name in hex: port_5fmapping_2eproto is
    // port_mapping.proto, with 5f for the underscore and 2e for the dot.
    EXPECT_EQ(descriptor_table_port_5fmapping_2eproto.size, 246);
    EXPECT_EQ(descriptor_table_input_5fevent_2eproto.size, 472);
}

// Returns null for a name the pool does not know, so callers check before use; the pool owns the
// descriptor. One touch of Message is enough because main.proto imports the other schema files,
// directly or through files such as rpc_main.proto, which brings in clipboard.proto.
const FileDescriptor *file(const std::string &name) {
    // Touching Message pulls every schema file into the generated pool.
    zq_pb::Message::descriptor();
    return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Writes the enum names, then " |", then each message name with a space before it. A file without
// enums therefore starts with the space, as in " | PortMappingFrame", and the expected strings
// must keep it. Types nested in a message do not appear.
std::string topLevelOrder(const FileDescriptor *f) {
    std::string out;
    for (int i = 0; i < f->enum_type_count(); ++i)
        out += (out.empty() ? "" : " ") + f->enum_type(i)->name();
    out += " |";
    for (int i = 0; i < f->message_type_count(); ++i)
        out += " " + f->message_type(i)->name();
    return out;
}

// Lists direct imports only, in the order of the import statements, and gives an empty string for
// none. For connect.proto that is "defines.proto feature_flag.proto"; main.proto does not list
// defines.proto, which it reaches only through other files.
std::string importOrder(const FileDescriptor *f) {
    std::string out;
    for (int i = 0; i < f->dependency_count(); ++i)
        out += (out.empty() ? "" : " ") + f->dependency(i)->name();
    return out;
}

// Whole strings are compared, so adding, removing, renaming or moving one top-level type fails the
// row of its file. Fields and nested types are not looked at here.
TEST(SchemaFiles, DeclarationAndImportOrder) {
    struct Case {
        const char *file;
        const char *imports;
        const char *topLevel; // enums | messages
    };
    // The rows hold the names exactly as declared, including VideoQualitySettingReqeust and
    // CursorSettingReqeust in rpc_message.proto. Correcting the spelling here would only make that
    // row fail.
    const Case cases[] = {
        {"defines.proto", "",
         "FPS ClientType VideoQuality CodecType CaptureMode ScreenType ChooseResolutionType ChromaFormat "
         "ControlConnectType FileType FileOperationStrategy FileTransferError ClipboardError PrivateScreenType "
         "PermissionAuthState BuiltinScreenType SystemSoundSupport ScreenOrientation | ScreenResolution"},
        {"feature_flag.proto", "",
         "FF_CaptureSetting FF_SimpleAction FF_SystemMetrics FF_PrivateScreenSetting FF_UpdateAcquire "
         "FF_FileTransfer_FTP FF_FileTransfer_FTP2 FF_Clipboard FF_Qos_Stat Zorb_Control Virtual_Mouse_Device | "
         "FeatureFlag"},
        {"notification.proto", "",
         " | SecureDesktopState CursorShape PermissionState SystemStateChange QuerySystemState"},
        {"connect.proto", "defines.proto feature_flag.proto",
         " | CaptureParams DecoderCap VirtualDisplayMode VirtualDisplayInitResolution ConnectOptions EncoderCap "
         "CodecNegotiation"},
        {"clipboard.proto", "defines.proto",
         " | ClipboardFormat DragDropAutoSave DragDropAutoSaveComplete DragDropAutoSaveCompleteResponse "
         "DragDropOleDrop ClipboardFormatListRequest ClipboardFormatListResponse ClipboardFormatDataAsk "
         "ClipboardFormatDataConfirm ClipboardDataBlock ClipboardDataBlockConfirm ClipboardFileDescriptor "
         "ClipboardFileDescriptorListRequest ClipboardFileDescriptorListResponse ClipboardFileDescriptorSegment "
         "ClipboardFileDescriptorSegmentConfirm ClipboardFileContentsRequest ClipboardFileContentsResponse "
         "ClipboardFileCancelRequest ClipboardFileCancelResponse ClipboardTextChangeRequest "
         "ClipboardTextChangeResponse ClipboardRequest ClipboardResponse"},
        {"rpc_message.proto", "defines.proto",
         " | CaptureSettingRequest FpsSettingRequest VideoQualitySettingReqeust CursorSettingReqeust "
         "ResolutionSettingRequest Error CaptureSettingResponse PrivateScreenSettingRequest "
         "PrivateScreenSettingResponse VirtualMouseSwitchRequest VirtualMouseSwitchResponse "
         "CreateVirtualDisplayRequest CreateVirtualDisplayResponse RemoveVirtualDisplayRequest "
         "RemoveVirtualDisplayResponse QuitSuperScreenRequest QuitSuperScreenResponse SendVideoTrackRequest "
         "SendVideoTrackResponse QueryPluginSettingRequest QueryPluginSettingResponse UpdatePluginSettingRequest "
         "UpdatePluginSettingResponse StartDownloadAndInstallPluginRequest StartDownloadAndInstallPluginResponse "
         "PluginEnableNotificationRequest PluginEnableNotificationResponse PluginNotificationRequest "
         "PluginNotificationResponse VirtualAudioDriverPolicyRequest VirtualAudioDriverPolicyResponse "
         "SendFlipScreenRequest SendFlipScreenResponse QuickLaunchScanRequest QuickLaunchAppItem "
         "QuickLaunchScanResponse QuickLaunchAppIconRequest QuickLaunchAppIconResponse UpdateScreenSaverRequest "
         "UpdateScreenSaverResponse"},
        {"rpc_main.proto", "rpc_message.proto rpc_file_transfer.proto clipboard.proto",
         " | RequestHeader ResponseHeader RpcRequest RpcResponse"},
        {"main.proto",
         "general.proto zorb.proto notification.proto connect.proto input_event.proto rpc_main.proto "
         "port_mapping.proto",
         " | Message"},
        {"rpc_file_transfer.proto", "defines.proto",
         " | FileRename FileDirCreate FileRemoveFile FileOperationResult FileExist FileExistResult "
         "FileExistResponse FileEntry TaskId ReadDir DirectoryData FileDirectory FileRemoveDir FileTransferResult "
         "FileTransferComplete FileTransferAsk FileTransferConfirm FileTransferBlock FileTransferBlockConfirm "
         "FileInfo FileList DirectorySizeRead FileTransferSendRequest FileTransferSendResponse ClearSendTemp "
         "FileTransferReceiveRequest FileTransferReceiveResponse FileTransferFtpRequest FileTransferFtpResponse"},
        {"zorb.proto", "",
         "enumZorbNotifyType enumZorbErrorCode | ZorbInfo ZorbPlayerList KeyValue LanguageValue LanguageKeyValue "
         "OneKeyMultiValue Performance SettingRangePerformance MinMax Resolution SettingRangeResolution "
         "ZorbSettingRange ZorbSetting ZorbControl ZorbNotifySimple ZorbNotifyProcess ZorbOperate"},
        {"general.proto", "defines.proto feature_flag.proto",
         " | ActionKeyToggle SimpleAction LaunchApp ShowApp WinRect DpiScale Screen ScreenSources CaptureChange "
         "ReportError ReportQosStats ClipboardChange ActiveWindowChange CaptureConfig CaptureConfigResponse "
         "RomMessage SendToRom GeneralMetric SettingMetric SystemMetrics LaunchCloudPcApp RemoteDownloadPath "
         "CaptureSettingSync"},
        {"port_mapping.proto", "", " | PortMappingFrame"},
        {"input_event.proto", "", " | TouchEventPoint TouchEvent InputEvent"},
    };
    for (const Case &c : cases) {
        const FileDescriptor *f = file(c.file);
        // Fatal, because the checks after it dereference f. Those are EXPECTs, so one run shows
        // each mismatch of a file instead of stopping at the first.
        ASSERT_NE(f, nullptr) << c.file;
        EXPECT_EQ(f->package(), "zq_pb") << c.file;
        // The syntax decides behaviour on the wire: under proto3 a plain scalar field at its
        // default value is not sent, and an enum field keeps numbers it does not know.
        EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3) << c.file;
        // Calls travel as the RpcRequest and RpcResponse members of Message, so none of these
        // files declares a protobuf service.
        EXPECT_EQ(f->service_count(), 0) << c.file;
        EXPECT_EQ(importOrder(f), c.imports) << c.file;
        EXPECT_EQ(topLevelOrder(f), c.topLevel) << c.file;
    }
}

// Each member of the three envelopes' oneofs, by number: a renumbered or
// retyped member would route a payload to the wrong handler at the peer.
std::string oneofMembers(const google::protobuf::Descriptor *d) {
    // Null when the message has no oneof of this name. The loop is then skipped and the empty
    // result fails the comparison, instead of a crash on the null pointer.
    const auto *which = d->FindOneofByName("which");
    std::string out;
    // The oneof's fields come in declaration order, not sorted by number, so moving a member
    // within the oneof changes the string even if its number stays.
    for (int i = 0; which && i < which->field_count(); ++i) {
        const auto *f = which->field(i);
        // One member becomes number:name:type, for example
        // 2:capture_setting:CaptureSettingRequest, with the type's short name and no package. Each
        // member has to be a message, since message_type() is null for a scalar field.
        out +=
            (out.empty() ? "" : " ") + std::to_string(f->number()) + ":" + f->name() + ":" + f->message_type()->name();
    }
    return out;
}

// The strings list each oneof in full, so a new member must be added here as well, with a number
// not used before in its envelope.
TEST(SchemaFiles, EnvelopeMembers) {
    EXPECT_EQ(oneofMembers(zq_pb::RpcRequest::descriptor()),
              "2:capture_setting:CaptureSettingRequest 3:fps_setting:FpsSettingRequest "
              "4:video_quality_setting:VideoQualitySettingReqeust 5:cursor_setting:CursorSettingReqeust "
              "6:resolution_setting:ResolutionSettingRequest 7:private_screen_setting:PrivateScreenSettingRequest "
              "8:file_transfer_ftp_request:FileTransferFtpRequest 9:clip_request:ClipboardRequest "
              "10:text_change_request:ClipboardTextChangeRequest 11:mouse_switch_request:VirtualMouseSwitchRequest "
              "12:create_virtual_display_req:CreateVirtualDisplayRequest "
              "13:remove_virtual_display_req:RemoveVirtualDisplayRequest 14:quit_super_screen:QuitSuperScreenRequest "
              "15:send_video_track_req:SendVideoTrackRequest 16:query_plugin_setting_req:QueryPluginSettingRequest "
              "17:update_plugin_setting_req:UpdatePluginSettingRequest "
              "18:start_download_and_install_plugin_req:StartDownloadAndInstallPluginRequest "
              "19:plugin_enable_notification_req:PluginEnableNotificationRequest "
              "20:plugin_notification_req:PluginNotificationRequest "
              "21:virtual_audio_driver_policy_req:VirtualAudioDriverPolicyRequest "
              "22:flip_screen_req:SendFlipScreenRequest 23:quick_launch_scan_req:QuickLaunchScanRequest "
              "24:quick_launch_app_icon_req:QuickLaunchAppIconRequest "
              "25:update_screen_saver_req:UpdateScreenSaverRequest");
    // Responses have their own numbering: private_screen_setting is 7 in the request but 3 here,
    // so a response's number cannot be derived from its request's. The fps, video quality, cursor
    // and resolution requests have no member of their own here.
    EXPECT_EQ(oneofMembers(zq_pb::RpcResponse::descriptor()),
              "2:capture_setting:CaptureSettingResponse 3:private_screen_setting:PrivateScreenSettingResponse "
              "4:file_transfer_ftp_response:FileTransferFtpResponse 5:clip_response:ClipboardResponse "
              "6:text_change_response:ClipboardTextChangeResponse 7:mouse_switch_response:VirtualMouseSwitchResponse "
              "8:create_virtual_display_rsp:CreateVirtualDisplayResponse "
              "9:remove_virtual_display_rsp:RemoveVirtualDisplayResponse 10:quit_super_screen:QuitSuperScreenResponse "
              "11:send_video_track_rsp:SendVideoTrackResponse 12:query_plugin_setting_rsp:QueryPluginSettingResponse "
              "13:update_plugin_setting_rsp:UpdatePluginSettingResponse "
              "14:start_download_and_install_plugin_rsp:StartDownloadAndInstallPluginResponse "
              "15:plugin_enable_notification_rsp:PluginEnableNotificationResponse "
              "16:plugin_notification_rsp:PluginNotificationResponse "
              "17:virtual_audio_driver_policy_rsp:VirtualAudioDriverPolicyResponse "
              "18:flip_screen_rsp:SendFlipScreenResponse 19:quick_launch_scan_rsp:QuickLaunchScanResponse "
              "20:quick_launch_app_icon_rsp:QuickLaunchAppIconResponse "
              "21:update_screen_saver_rsp:UpdateScreenSaverResponse");
    // Members start at 3, so 1 and 2 are not part of this oneof. The two envelopes checked above
    // are themselves members, 21 and 22.
    EXPECT_EQ(oneofMembers(zq_pb::Message::descriptor()),
              "3:simple_action:SimpleAction 4:launch_app:LaunchApp 5:show_app:ShowApp 6:zorb_operate:ZorbOperate "
              "7:screens:ScreenSources 8:capture_change:CaptureChange 9:capture_config:CaptureConfig "
              "10:rom_message:RomMessage 11:send_to_rom:SendToRom 12:report_error:ReportError "
              "13:system_metrics:SystemMetrics 14:report_qos_stats:ReportQosStats "
              "15:system_state_change:SystemStateChange 16:query_system_state:QuerySystemState "
              "17:clipboard_change:ClipboardChange 18:codec_negotiation:CodecNegotiation "
              "19:capture_config_response:CaptureConfigResponse 20:input_event:InputEvent "
              "21:rpc_request:RpcRequest 22:rpc_response:RpcResponse 23:active_window_change:ActiveWindowChange "
              "24:launch_cloud_pc_app:LaunchCloudPcApp 25:capture_setting_sync:CaptureSettingSync "
              "26:remote_download_path:RemoteDownloadPath 27:port_mapping_frame:PortMappingFrame");
}

// Misspellings are part of the wire contract (descriptors, text form, JSON):
// they must resolve exactly as the peers spell them.
TEST(SchemaFiles, MisspeltNamesResolve) {
    const DescriptorPool *pool = DescriptorPool::generated_pool();
    // Needed here as well, because this test asks the pool itself instead of going through file(),
    // and it may be the only test that runs.
    zq_pb::Message::descriptor();
    // Lookups take the full name with the package and give null when there is no exact match, so a
    // corrected spelling in the schema fails here.
    for (const char *name : {"zq_pb.VideoQualitySettingReqeust", "zq_pb.CursorSettingReqeust"})
        EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
    // Not all of these are misspelt: fpsCount and VSync only depart from the usual
    // lower_snake_case. Renaming them would change the text form just the same.
    for (const char *name : {"zq_pb.EncoderCap.corec_type", "zq_pb.CaptureSettingRequest.chorma_format",
                             "zq_pb.CaptureSettingRequest.fpsCount", "zq_pb.CaptureParams.fpsCount",
                             "zq_pb.VirtualDisplayMode.VSync", "zq_pb.FileExistResult.has_transfering"})
        EXPECT_NE(pool->FindFieldByName(name), nullptr) << name;
    // Type and value are kept apart because protobuf scopes an enum value beside its type, not
    // inside it: the full name is zq_pb.BS_UNKOWN, without BuiltinScreenType. Asking the enum for
    // the value also proves that it belongs to that enum.
    const std::pair<const char *, const char *> values[] = {
        {"zq_pb.FF_CaptureSetting", "FF_CAPTURE_SETTING_INIT_VERION"},
        {"zq_pb.FF_PrivateScreenSetting", "FF_PRIVATE_SCREEN_SETTING_INIT_VERION"},
        {"zq_pb.FF_UpdateAcquire", "FF_UPDATE_ACQUIRE_INIT_VERION"},
        {"zq_pb.FF_FileTransfer_FTP", "FF_FILE_TRANSFER_FTP_INIT_VERION"},
        {"zq_pb.FF_Clipboard", "FF_CLIPBOARD_INIT_VERION"},
        {"zq_pb.FF_Qos_Stat", "FF_QOS_STAT_INIT_VERION"},
        {"zq_pb.Zorb_Control", "FF_ZORB_CONTROL_INIT_VERION"},
        {"zq_pb.Virtual_Mouse_Device", "FF_VIRTUAL_MOUSE_DEVICE_INIT_VERION"},
        {"zq_pb.PermissionAuthState", "PERMISSION_STATE_UNKOWN"},
        {"zq_pb.BuiltinScreenType", "BS_UNKOWN"},
        {"zq_pb.SystemSoundSupport", "SS_UNKOWN"},
    };
    for (const auto &[type, value] : values) {
        const auto *e = pool->FindEnumTypeByName(type);
        ASSERT_NE(e, nullptr) << type;
        EXPECT_NE(e->FindValueByName(value), nullptr) << value;
    }
}

// A proto3 optional field is described as the sole member of a synthetic oneof, named after the
// field with an underscore in front. That name is the telling check, as has_presence() is also
// true for a message field without the optional keyword.
TEST(SchemaFiles, ZorbSettingRangeIsAProto3Optional) {
    const auto *field = zq_pb::ZorbSetting::descriptor()->FindFieldByName("setting_range");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->containing_oneof(), nullptr);
    EXPECT_EQ(field->containing_oneof()->name(), "_setting_range");
    EXPECT_TRUE(field->has_presence());
    // A map is described as a repeated field of a generated entry message, whose name is the
    // field's in camel case plus Entry: map_key_value gives MapKeyValueEntry. A repeated message
    // written by hand would not pass is_map().
    const auto *map = zq_pb::ZorbSetting::descriptor()->FindFieldByName("map_key_value");
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->is_map());
    EXPECT_EQ(map->message_type()->name(), "MapKeyValueEntry");
}

// IsValid accepts declared numbers only, gaps excluded: FileType has 0 and 2 but no 1. Parsing a
// proto3 message does not reject such a number, so a receiver has to ask IsValid itself.
TEST(SchemaFiles, EnumValidityFollowsTheListedNumbers) {
    EXPECT_FALSE(zq_pb::FileType_IsValid(1));
    for (int v : {0, 2, 3, 4, 5})
        EXPECT_TRUE(zq_pb::FileType_IsValid(v)) << v;
    // The pair 9 and 10 pins the upper end: a type newly declared as 10 fails the second check.
    EXPECT_TRUE(zq_pb::ConnectOptions_Type_IsValid(9));
    EXPECT_FALSE(zq_pb::ConnectOptions_Type_IsValid(10));
    // CaptureConfig's own numbering differs from the shared enumerations on purpose.
    EXPECT_EQ(zq_pb::CaptureConfig::FPS_30, 0);
    // The same name stands for two numbers: FPS_30 is 0 in CaptureConfig and 1 in the shared enum,
    // Client_MAC 1 and 4. Convert between them by name; a cast of the shared FPS_30 would give 1,
    // which is not FPS_30 in CaptureConfig.
    EXPECT_EQ(zq_pb::FPS_30, 1);
    EXPECT_EQ(zq_pb::CaptureConfig::Client_MAC, 1);
    EXPECT_EQ(zq_pb::Client_MAC, 4);
    EXPECT_FALSE(zq_pb::CaptureConfig_FrameQuality_IsValid(6));
    // protoc generates this constant as the highest number declared in the enum, so an action
    // added above 27 fails here, while one put into a gap below it does not.
    EXPECT_EQ(zq_pb::SimpleAction_ActionType_ActionType_MAX, 27);
}

} // namespace
