#pragma once

// The records that the engine's events carry. Plain values: each event hands a
// copy to its subscribers on a task thread of the application, never engine memory.
#include <cstdint>
#include <string>
#include <vector>

struct ConnectionVideo {
    int32_t handle = 0;
    int32_t video_track_index = -1;
};

struct ConnectionAudio {
    int32_t handle = 0;
    std::string text;
    int32_t audio_track_index = -1;
};

struct ConnectionFrameRectWithTrack {
    int32_t handle = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t width_offset = 0;
    int32_t height_offset = 0;
    int32_t video_track_index = 0;
};

struct StreamerStateCodeChangeNotify {
    int32_t handle = 0;
    int32_t state_code = 0;
};

struct RoomNotification {
    int32_t handle = 0;
    int32_t state = 0;
};

struct PeerConnectionNotification {
    int32_t handle = 0;
    int32_t state = 0;
};

struct ConnectionPush {
    int32_t handle = 0;
    std::string data;
};

struct ConnectionData {
    int32_t handle = 0;
    std::string data;
};

struct MediaStreamStatistics {
    int32_t video_track_index = 0;
    int32_t screen_id = 0;
    double band_width = 0;
    double average_delay = 0;
    int32_t sending_delay_interval = 0;
    double current_packet_loss_rate = 0;
    double max_delay = 0;
    int32_t frame_total_delay = 0;
    double current_delay = 0;
    double packet_loss_rate = 0;
    int32_t decode_ms_interval = 0;
    int32_t delay_ms_interval = 0;
    int32_t chroma_sampling = 0;
    int32_t actual_framerate = 0;
    int32_t jank = 0;
    int32_t decode_framerate = 0;
    int32_t render_framerate = 0;
    int32_t received_framerate = 0;
    int32_t frame_network_latency = 0;
    std::u16string codec;
    std::u16string abnormal_analyze;
    std::u16string decoder;
    std::u16string decoder_impl;
    std::u16string capture_impl;
    std::u16string encoder;
    std::u16string encoder_impl;
    int32_t abnormal_type = 0;
};

struct ConnectionStatistics {
    int32_t handle = 0;
    std::u16string candidate_type;
    std::u16string local_ip;
    std::u16string protocol;
    std::u16string remote_ip;
    std::u16string network_type;
    int32_t is_capturing_performance = 0;
    bool is_lan_connection = false;
    std::vector<MediaStreamStatistics> media_streams;
    float audio_level = 0;
};

struct ConnectionCustomCursor {
    int32_t handle = 0;
    int32_t cursor_type = 0;
    std::string data;
    int32_t pos_x = 0;
    int32_t pos_y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t reserved = 0;
    double coordinate_x_scale = 0;
    double coordinate_y_scale = 0;
    int32_t screen_id = 0;
};

struct ReportEventNotification {
    int32_t handle = 0;
    std::string event_name;
    std::string data;
};

struct DualNegotiateCapability {
    int32_t handle = 0;
    std::string capability;
};

struct DataChannelNotification {
    int32_t handle = 0;
    std::string channel_name;
};

struct AppData {
    int32_t handle = 0;
    std::string data;
};

// The peer's streams that reach the GUI thread whole and in order: its
// control answers (with cursor shapes), the binary data channel (the
// terminal), pushes and signal data.
enum class PeerStream { Control, Binary, Push, SignalData };

// A stream of the peer's that fell further behind a busy GUI thread than its
// bound allows: what came before arrived whole, what followed was lost, and
// its receiver ends the stream with an error the user sees.
struct PeerStreamOverrun {
    int32_t handle = 0;
    PeerStream stream = PeerStream::Control;
};
