#pragma once

// The records the service's commands carry, as the service proxy hands them to
// its subscribers. Texts are UTF-8; the wide fields are UTF-16.
#include <cstdint>
#include <string>

namespace UserLogin {
// Command 3: the outcome of a login the service ran.
struct UserLoginInfo {
    int32_t loginType = 0;
    int32_t loginResultCategory = 0;
    bool isLoginSuccess = false;
    bool isDeviceInited = false;
    std::string token;
    std::string userId;
    std::string guestToken;
    std::string guestId;
    std::string nickName;
    std::string clientId;
    std::string deviceId;
    std::string errorMsg;
    std::string serverVersion;
    uint64_t memberExpiredTime = 0;
    int32_t errorCode = -1;
};
} // namespace UserLogin

namespace remote_assist {
// Command 12 from the service; also the argument of command 21 to it.
struct RemoteAssistSettingInfo {
    bool enable_remote_assist = false;
    std::string code;
    std::string remote_device_id;
    uint32_t refresh_type = 2;
    uint32_t verify_type = 0;
    uint32_t connect_type = 0;
    uint32_t modify_type = 31;
    uint32_t operation = 0;
    std::string customize_code;
};

// Commands 28 and 29 from the service; also the argument of command 31 to it.
struct RemoteAssistRequest {
    std::string control_id;
    std::u16string control_name;
    bool allow = false;
};
} // namespace remote_assist

// Command 2.
struct IpcDeviceInited {
    bool isDeviceInited = false;
    std::string clientId;
    std::string deviceId;
};

// Command 6: state is true when the service's "state" is not 0.
struct SignalServerState {
    bool state = false;
    int32_t errorCode = 0;
};

// Command 9.
struct IpcConnectionStatistics {
    double current_delay = 0;
    double average_delay = 0;
    double max_delay = 0;
    double average_fps = 0;
    double max_fps = 0;
    std::u16string local_ip;
    std::u16string remote_ip;
    double band_width = 0;
    double frame_latency = 0;
};

// Command 14.
struct LaunchUpgradeResult {
    std::string silent_mode_param;
    std::string result;
};

// Command 16.
struct FileTransferResult {
    std::u16string path;
    std::u16string file_name;
    bool success = false;
    bool is_send = false;
};

// Commands 19 and 20: one Base64 clipboard protocol message.
struct ClipboardMessage {
    int32_t handle = 0;
    std::string data;
};

// Command 21.
struct WolSetting {
    std::string req_id;
    bool wol_supported = false;
    bool cable_connected = false;
    bool allow_S5_wake_on_lan = false;
    bool allow_wake_on_magic_packet = false;
    bool allow_wake_up_this_device = false;
    std::string board_manufacturer;
    bool router_support_wol = false;
    bool router_support_wol_second = false; // no key; used by the full client only
    std::string router_model;
    std::string router_name;
    std::string router_type;
    std::string router_sn;
};

// Command 24.
struct WolSwitch {
    bool motherboard_wol = false;
    bool networkcard_wol = false;
};

// Command 26; the two trailing texts are the full client's and stay empty here.
struct PluginUpdateConfig {
    std::string plugin_id;
    std::string download_url;
    std::string md5;
    uint64_t file_size = 0;
    std::string download_dir;
    int32_t update_type = 0;
    std::string reserved_text1;
    std::string reserved_text2;
};

// Command 27.
struct PluginInstallResult {
    std::string plugin_id;
    int32_t state = 0;
    std::string local_path;
    int32_t update_type = 0;
};

// Command 32.
struct IpcNegotiation {
    std::string data;
    std::string negotiation;
};

// Command 38.
struct IpcControllerClientInfo {
    std::string client_version;
    int32_t client_type = -1;
};

// Command 41.
struct IpcControllableResult {
    bool controllable = true;
    int32_t code = 0;
    std::string msg;
    int32_t request_type = 0;
};

// Argument of command 29 to the service.
struct PluginDownloadState {
    std::string plugin_id;
    int32_t state = 0;
    std::string local_path;
    std::string md5;
    int32_t update_type = 0;
};
