/*
 * Fixes the binary layout on which the application and the streaming engine must agree. The
 * application passes a filled callback table and a saved abort handler to the exchange function
 * and gets the engine's table back. From then on requests go out through that table, while state,
 * media and data come back through the callbacks, most calls carrying an int32_t handle first.
 * Larger requests travel as small parameter records passed by pointer. The compile-time checks at
 * the end stop the build when a table size, a pinned slot or a checked record layout changes.
 */
#pragma once

// The C calling contract with the streaming engine library. The engine hands back
// a table of 21 functions in exchange for our table of 18 callbacks; every record
// below is built by the caller on its stack for the duration of one call. This
// header is shared with the stand-in engine, so it holds C types only.
#include <cstddef>
#include <cstdint>

extern "C" {

// A native window, opaque to the engine's callers (platform/native_window.h).
using StreamerWindow = void *;

struct StreamerLoginRoomParams {
    const char *token;
    int32_t token_length;
    // Runs in parallel with server_lengths: entry i of one describes entry i of the other, and
    // server_count bounds both. With a count of 2, indexes 0 and 1 are read.
    char **servers;
    int32_t *server_lengths;
    int32_t server_count;
    int32_t ws_connect_timeout_ms;
    int32_t streamer_retry_delta_ms;
    const char *report_token;
    int32_t report_token_length;
    const char *report_url;
    int32_t report_url_length;
    const char *report_server_address;
    int32_t report_server_address_length;
    // Occupies bytes 92 to 95 on a 64-bit build. The record would be 96 bytes without it too, but
    // those four would then be padding with no defined value.
    int32_t reserved;
};

struct StreamerConnectParams {
    const char *options;
    // Lengths are int32_t, so a size_t above 2147483647 must be refused before it is narrowed to
    // fit.
    int32_t options_length;
    const char *source_id;
    int32_t source_id_length;
};

// Filled by the engine; the caller sets data null and length 0 before the call.
struct StreamerBuffer {
    // Const, and the engine table has no slot for handing it back, so the caller copies the bytes
    // out and doesn't free them.
    const char *data;
    int32_t length;
};

// Stopping takes only the handle and a track index, so a caller that starts from a window has to
// remember which track it was given.
struct StreamerVideoRenderParams {
    StreamerWindow window;
    int32_t video_track_index;
    int32_t render_mode;
};

struct StreamerAudioRenderParams {
    int32_t audio_track_index;
};

struct StreamerRelayParams {
    int32_t use_relay;
};

struct StreamerAudioCaptureParams {
    int32_t capture_target;
    int32_t audio_track_index;
    int32_t source_index;
};

using StreamerInitFn = int32_t (*)(const char16_t *first, const char16_t *config_path, const char16_t *second);
using StreamerReleaseFn = void (*)();
using StreamerLoginRoomFn = int32_t (*)(const StreamerLoginRoomParams *params);
using StreamerHandleFn = int32_t (*)(int32_t handle);
using StreamerConnectFn = int32_t (*)(int32_t handle, const StreamerConnectParams *params);
using StreamerVideoRenderFn = int32_t (*)(int32_t handle, const StreamerVideoRenderParams *params);
using StreamerAudioRenderFn = int32_t (*)(int32_t handle, const StreamerAudioRenderParams *params);
using StreamerHandleIndexFn = int32_t (*)(int32_t handle, int32_t index);
using StreamerSendFn = int32_t (*)(int32_t handle, const char *data, int32_t length);
using StreamerBufferFn = int32_t (*)(StreamerBuffer *buffer);
using StreamerUnusedFn = int32_t (*)();
using StreamerVersionFn = int32_t (*)(const char **text, int32_t *length);
using StreamerRelayFn = int32_t (*)(int32_t handle, const StreamerRelayParams *params);
using StreamerAudioCaptureFn = int32_t (*)(int32_t handle, const StreamerAudioCaptureParams *params);

// Position is the contract, not the name: inserting a member shifts every slot after it.
struct StreamerEngineTable {
    StreamerInitFn init;                      // 0
    StreamerReleaseFn release;                // 1
    StreamerLoginRoomFn loginRoom;            // 2
    StreamerHandleFn exitRoom;                // 3
    StreamerConnectFn startControlSession;    // 4
    StreamerHandleFn disconnect;              // 5
    StreamerVideoRenderFn startVideoRender;   // 6
    StreamerAudioRenderFn startAudioRender;   // 7
    StreamerHandleIndexFn stopVideoRender;    // 8
    StreamerHandleIndexFn stopAudioRender;    // 9
    // Slots 10 to 13 share one signature, so a single helper can take any of them, but the
    // compiler won't notice if two are mixed up.
    StreamerSendFn sendCustomData;            // 10
    StreamerSendFn sendTextData;              // 11
    StreamerSendFn sendBinaryData;            // 12
    StreamerSendFn sendPbData;                // 13
    StreamerHandleFn requestQosStats;         // 14
    StreamerBufferFn getDecodeCapability;     // 15
    // Holds its place so that getVersion stays at slot 17, byte 136 with 8-byte pointers.
    StreamerUnusedFn unused16;                // 16
    StreamerVersionFn getVersion;             // 17
    StreamerRelayFn setUseRelay;              // 18
    StreamerAudioCaptureFn startAudioCapture; // 19
    StreamerHandleIndexFn stopAudioCapture;   // 20
};

using StreamerJsonCallback = void (*)(int32_t handle, const char *json);
using StreamerAnyCallback = void (*)();
using StreamerFrameSizeCallback = void (*)(int32_t handle, int32_t ignored_a, int32_t ignored_b, int32_t source_id,
                                           int32_t video_track_index, const float *rect);
using StreamerDataCallback = void (*)(int32_t handle, const char *data, int32_t length);
using StreamerStateCallback = void (*)(int32_t handle, int32_t state);
using StreamerReportCallback = void (*)(int32_t handle, const char *name, int32_t name_length, const char *data,
                                        int32_t data_length);
using StreamerSignalHandler = void (*)(int signal);

struct StreamerCallbackTable {
    StreamerJsonCallback onReceiveMediaTrack;       // 0
    StreamerAnyCallback unused1;                    // 1
    // The rectangle arrives as a bare float pointer with no count, so both sides must agree on how
    // many values it holds.
    StreamerFrameSizeCallback onFrameSizeChange;    // 2
    StreamerDataCallback onReceiveControlData;      // 3
    StreamerDataCallback onReceiveData2;            // 4
    StreamerDataCallback onReceiveData3;            // 5
    StreamerDataCallback onReceiveData4;            // 6
    StreamerStateCallback onRoomState;              // 7
    StreamerDataCallback onSignalPush;              // 8
    // Comes without a length, unlike the data entries, so the reader relies on the terminating
    // zero.
    StreamerJsonCallback onQosStats;                // 9
    StreamerAnyCallback unused10;                   // 10
    StreamerStateCallback onPeerConnectionState;    // 11
    StreamerStateCallback onConnectionStateCode;    // 12
    StreamerReportCallback onReportEvent;           // 13
    StreamerDataCallback onDualNegotiateCapability; // 14
    StreamerDataCallback onReceiveDataChannel;      // 15
    StreamerDataCallback onSignalData;              // 16
    // The application's own handler; the one in place before binding goes separately, as the
    // exchange function's second argument.
    StreamerSignalHandler onAbortSignal;            // 17
};

// The one function the engine library exports.
using ExchangeControllerInterfaceFn = StreamerEngineTable *(*)(StreamerCallbackTable *callbacks,
                                                               StreamerSignalHandler saved_abort_handler);
}

// Both sides index the tables by slot number: a slot that moved would call the
// wrong function with the wrong arguments.
static_assert(sizeof(StreamerEngineTable) == 21 * sizeof(void *), "engine table has 21 slots");
static_assert(sizeof(StreamerCallbackTable) == 18 * sizeof(void *), "callback table has 18 entries");
// The size checks alone would let two slots trade places, so selected offsets are pinned as well.
static_assert(offsetof(StreamerEngineTable, startControlSession) == 4 * sizeof(void *), "slot 4");
static_assert(offsetof(StreamerEngineTable, getDecodeCapability) == 15 * sizeof(void *), "slot 15");
static_assert(offsetof(StreamerEngineTable, getVersion) == 17 * sizeof(void *), "slot 17");
static_assert(offsetof(StreamerEngineTable, stopAudioCapture) == 20 * sizeof(void *), "slot 20");
static_assert(offsetof(StreamerCallbackTable, onRoomState) == 7 * sizeof(void *), "entry 7");
static_assert(offsetof(StreamerCallbackTable, onSignalData) == 16 * sizeof(void *), "entry 16");
static_assert(offsetof(StreamerCallbackTable, onAbortSignal) == 17 * sizeof(void *), "entry 17");
// Each int32_t counts as a whole pointer because padding follows it on 64-bit: 8 + 4 + 4, twice,
// makes 32. On 32-bit it is four times 4, or 16.
static_assert(sizeof(StreamerConnectParams) == 2 * sizeof(void *) + 2 * sizeof(void *), "connect record");
static_assert(offsetof(StreamerLoginRoomParams, servers) == 2 * sizeof(void *), "login record servers");
// Checked only with 8-byte pointers. server_count at 32 puts the timeout at 36 and the retry delta
// at 40; report_token needs 8-byte alignment, so it skips 44 and lands on 48.
static_assert(sizeof(void *) != 8 ||
                  (offsetof(StreamerLoginRoomParams, ws_connect_timeout_ms) == 36 &&
                   offsetof(StreamerLoginRoomParams, report_token) == 48 &&
                   offsetof(StreamerLoginRoomParams, reserved) == 92 && sizeof(StreamerLoginRoomParams) == 96),
              "login record layout");
static_assert(sizeof(StreamerBuffer) == 2 * sizeof(void *), "buffer record");
// The two integers fill 8 bytes together, so no padding is needed: 16 bytes on 64-bit, 12 on
// 32-bit.
static_assert(sizeof(StreamerVideoRenderParams) == sizeof(void *) + 2 * sizeof(int32_t), "video render record");
static_assert(sizeof(StreamerAudioCaptureParams) == 3 * sizeof(int32_t), "audio capture record");
