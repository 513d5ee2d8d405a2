#pragma once

// The records of the second screen control: the account's devices as it keeps
// them, the candidates it offers, the settings the service confirmed and one
// capture-setting request before it is put on the wire.
#include <cstdint>
#include <string>
#include <vector>

namespace second_screen {

struct SecondScreenParticipant {
    std::string client_id;
    std::string device_id;
    std::u16string alias;
    std::string control_mode; // "second_screen" for a second-screen connection
    int32_t platform = 0;
    int32_t user_join_type = 0;
    int32_t controlled_time = 0;
};

struct SecondScreenDevice {
    std::string device_id;
    std::u16string alias;
    std::string status;   // "CONNECTED" when online
    int32_t is_other = 1; // 0 for this computer
    int32_t platform = 0;
    std::string wallpaper_url;
    std::string version_name;
    bool support_wol = false;
    bool controllable = false;
    bool controlled_support = false;
    std::vector<SecondScreenParticipant> participants;
};

// Categories of a mobile device: 1 available, 2 not supported by its platform
// and version, 3 offline, 4 controlling another computer, 5 already another
// computer's second screen.
struct SecondScreenCandidate {
    int32_t category = 0;
    int64_t last_connect_time = 0; // only for category 1
    SecondScreenDevice device;
};

// What getDeviceList hands out: the five lists in the order categories 1, 3,
// 2, 4, 5, then the device that is this computer's second screen.
struct SecondScreenDeviceList {
    std::vector<SecondScreenCandidate> available;
    std::vector<SecondScreenCandidate> offline;
    std::vector<SecondScreenCandidate> unsupported;
    std::vector<SecondScreenCandidate> controlling;
    std::vector<SecondScreenCandidate> second_screen_elsewhere;
    std::string connected_device_id;
    std::u16string connected_device_name;
};

// The settings of the second stream as the service confirmed them.
struct SecondScreenSettings {
    int32_t fps = 60;
    int32_t quality = 4; // second-screen quality code, 4 Auto
    bool true_color = false;
    int32_t custom_bitrate = 30; // Mbit/s
    int32_t orientation = 0;     // 0 landscape, 1 portrait
};

struct SecondScreenCaptureConfig {
    int32_t screen_id = -1;
    int32_t fps = 60;
    int32_t width = 0;
    int32_t height = 0;
    int32_t quality = 4;
    bool cursor_capture = true;
    int32_t chroma_format = 1;
    bool hdr = false;
    int32_t custom_bitrate = 0; // Mbit/s
    int32_t dpi_scale = 0;
    int32_t resolution_type = 1;
    int32_t max_scale_width = 0;
    int32_t max_scale_height = 0;
    int32_t pixel_width = 0;
    int32_t pixel_height = 0;
    int32_t codec_type = 2;
};

} // namespace second_screen
