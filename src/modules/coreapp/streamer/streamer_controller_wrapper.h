#pragma once

// The process-wide binding of the streaming engine: one operation per engine
// function, and the engine's callbacks turned into events on the application's
// task threads.
//
//   ControllerWrapper &w = ControllerWrapper::instance();
//   w.initStreamerWrapper(u"", u"");
//   w.eventRoomState += Poco::delegate(this, &Session::onRoomState);   // GUI thread
//   int32_t handle = w.loginRoom(room);
//
// Threads: the callbacks run on engine threads and only copy, parse and post;
// every event fires on the GUI thread, in the order the engine called back,
// except data channels 2 and 3 (worker thread 1). The peer's streams to the
// GUI thread are bounded by memory, never thinned (PeerStreamLimits). The
// window map belongs to the GUI thread. A wrapper that goes first stops
// taking callbacks, waits for those already running (and for the
// tasks they posted that are running), and turns what is still queued into
// nothing; only then is the engine released.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>

#include "modules/coreapp/streamer/streamer_events.h"
#include "modules/coreapp/streamer/streamer_interface.h"

struct RoomResponse;
namespace common {
class FeatureHelper;
}
namespace zq_pb {
class DecoderCap;
}

struct ConnectControlledDeviceParams {
    int32_t handle = 0;
    std::string source_id;
    int32_t screen_refresh_rate = 60;
    int32_t fps = 0;
    int32_t video_quality = 0;
    int32_t auto_video_quality = 0;
    bool cursor_capture = false;
    bool force_virtual_display = false;
    int32_t config_width = -1;
    int32_t config_height = 0;
    int32_t local_width = 0;
    int32_t local_height = 0;
    int32_t connect_flags = 1;
    bool true_color = false;
    bool open_hdr = false;
    int32_t custom_bitrate = 0;
    bool assistance = false;
    std::string client_version;
};

struct MonitorConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t vsync = 60;
    bool operator==(const MonitorConfig &o) const { return width == o.width && height == o.height && vsync == o.vsync; }
};

// What one stream of the peer's may keep waiting for a busy GUI thread, in
// bytes (each message counted with its overhead). Set from the largest honest
// use: a peer's terminal streaming at a data channel's full speed, some tens
// of megabytes a second, while the window's thread is busy for seconds; its
// control answers, pushes and signal data are small and few beside that. A
// stream that reaches its bound ends with an error its receiver shows.
struct PeerStreamLimits {
    size_t binaryBytes = 256u << 20;
    size_t messageBytes = 64u << 20;
};

class ControllerWrapper {
public:
    // Finds the engine's exchange function; null with the loader's text in
    // `error` when the library or the symbol is missing.
    using Loader = std::function<ExchangeControllerInterfaceFn(std::string &error)>;
    // Where the callbacks' tasks go: the application's GUI, worker-1 and render threads.
    struct Poster {
        std::function<void(const std::function<void()> &)> ui;
        std::function<void(const std::function<void()> &)> work;
        std::function<void(const std::function<void()> &)> render;
    };

    // The first wrapper, created on first use, destroyed at process exit.
    static ControllerWrapper &instance();

    // A wrapper of its own: tests bind fresh ones to the real library. Empty
    // loader or poster members fall back to the program's.
    ControllerWrapper(Loader loader, Poster poster, PeerStreamLimits limits = PeerStreamLimits());
    ~ControllerWrapper();
    ControllerWrapper(const ControllerWrapper &) = delete;
    ControllerWrapper &operator=(const ControllerWrapper &) = delete;

    // The default loader: libstreamer.so from the program's folder.
    static Loader libraryLoader(const std::string &path);

    int32_t initStreamerWrapper(const std::u16string &first, const std::u16string &second);
    void uninitStreamerWrapper();
    bool isBound() const { return table() != nullptr; }
    static void onAbortSignal(int signal);
    // The handler that was installed for SIGABRT before the first binding (null when none).
    static StreamerSignalHandler savedAbortHandler();

    int32_t loginRoom(const RoomResponse &response);
    int32_t exitRoom(int32_t handle);
    void clearRoom(int32_t handle);
    int32_t connectControlledDevice(const ConnectControlledDeviceParams &params, common::FeatureHelper *featureHelper);
    void disconnect(int32_t handle);
    int32_t startVideoRender(int32_t handle, StreamerWindow window, int32_t videoTrackIndex, int32_t renderMode);
    int32_t stopVideoRender(int32_t handle, int32_t videoTrackIndex);
    void removeWindowTrack(StreamerWindow window);
    int32_t startAudioRender(int32_t handle, int32_t audioTrackIndex);
    int32_t stopAudioRender(int32_t handle, int32_t audioTrackIndex);
    bool sendCustomData(int32_t handle, std::string_view data);
    bool sendTextData(int32_t handle, std::string_view data);
    bool sendBinaryData(int32_t handle, std::string_view data);
    bool sendPbData(int32_t handle, std::string_view data);
    int32_t requestQosStats(int32_t handle);
    bool setUseRelay(int32_t handle, bool useRelay);
    int32_t StartAudioCapture(int32_t handle, int32_t captureTarget, int32_t audioTrackIndex, int32_t sourceIndex);
    int32_t StopAudioCapture(int32_t handle, int32_t audioIndex);
    std::string getStreamerVersion();
    static void getMonitorsConfig(std::vector<MonitorConfig> &out);
    bool parseDecoderCapabilities(const std::string &json, int32_t screenRefreshRate,
                                  std::vector<zq_pb::DecoderCap> &out);
    bool isSupportTrueColor() const { return supportTrueColor_.load(); }

    // A copy of the window map, for checks on the GUI thread.
    std::map<StreamerWindow, int32_t> windowTracks() const { return windowMap_; }

    // The events live in the record shared with the callbacks and the tasks
    // they posted (below), so that a task still queued when the wrapper goes
    // touches nothing freed.
    using DataEvent = Poco::BasicEvent<ConnectionData, Poco::FastMutex>;
    struct Events {
        Poco::BasicEvent<ConnectionVideo, Poco::FastMutex> eventVideoTrack;
        Poco::BasicEvent<ConnectionAudio, Poco::FastMutex> eventAudioTrack;
        Poco::BasicEvent<ConnectionFrameRectWithTrack, Poco::FastMutex> eventFrameRect;
        Poco::BasicEvent<StreamerStateCodeChangeNotify, Poco::FastMutex> eventStateCode;
        Poco::BasicEvent<RoomNotification, Poco::FastMutex> eventRoomState;
        Poco::BasicEvent<PeerConnectionNotification, Poco::FastMutex> eventPeerState;
        Poco::BasicEvent<ConnectionPush, Poco::FastMutex> eventPush;
        DataEvent eventControlData;
        DataEvent eventDataChannel2;
        DataEvent eventDataChannel3;
        DataEvent eventDataChannel4;
        Poco::BasicEvent<ConnectionStatistics, Poco::FastMutex> eventStatistics;
        Poco::BasicEvent<ConnectionCustomCursor, Poco::FastMutex> eventCustomCursor;
        Poco::BasicEvent<ReportEventNotification, Poco::FastMutex> eventReportEvent;
        Poco::BasicEvent<DualNegotiateCapability, Poco::FastMutex> eventDualNegotiation;
        Poco::BasicEvent<DataChannelNotification, Poco::FastMutex> eventDataChannelOpened;
        Poco::BasicEvent<AppData, Poco::FastMutex> eventSignalData;
        Poco::BasicEvent<PeerStreamOverrun, Poco::FastMutex> eventPeerStreamOverrun;
    };

private:
    struct Core;
    // Declared before the events, which refer into it.
    std::shared_ptr<Core> core_;

public:
    Poco::BasicEvent<ConnectionVideo, Poco::FastMutex> &eventVideoTrack;
    Poco::BasicEvent<ConnectionAudio, Poco::FastMutex> &eventAudioTrack;
    Poco::BasicEvent<ConnectionFrameRectWithTrack, Poco::FastMutex> &eventFrameRect;
    Poco::BasicEvent<StreamerStateCodeChangeNotify, Poco::FastMutex> &eventStateCode;
    Poco::BasicEvent<RoomNotification, Poco::FastMutex> &eventRoomState;
    Poco::BasicEvent<PeerConnectionNotification, Poco::FastMutex> &eventPeerState;
    Poco::BasicEvent<ConnectionPush, Poco::FastMutex> &eventPush;
    DataEvent &eventControlData;
    DataEvent &eventDataChannel2;
    DataEvent &eventDataChannel3;
    DataEvent &eventDataChannel4;
    Poco::BasicEvent<ConnectionStatistics, Poco::FastMutex> &eventStatistics;
    Poco::BasicEvent<ConnectionCustomCursor, Poco::FastMutex> &eventCustomCursor;
    Poco::BasicEvent<ReportEventNotification, Poco::FastMutex> &eventReportEvent;
    Poco::BasicEvent<DualNegotiateCapability, Poco::FastMutex> &eventDualNegotiation;
    Poco::BasicEvent<DataChannelNotification, Poco::FastMutex> &eventDataChannelOpened;
    Poco::BasicEvent<AppData, Poco::FastMutex> &eventSignalData;
    // A stream of the peer's was cut after its last message that arrived
    // (GUI thread, in order with the stream).
    Poco::BasicEvent<PeerStreamOverrun, Poco::FastMutex> &eventPeerStreamOverrun;

    // Parses the engine's statistics JSON; false (with the two log lines) when
    // it is not JSON, has no "media_streams" or holds a value of the wrong kind.
    static bool parseStatistics(int32_t handle, const char *json, ConnectionStatistics &out);

private:
    bool sendOn(StreamerSendFn slot, int32_t handle, std::string_view data, bool logFailure);
    StreamerEngineTable *table() const;

    // The callback entries: they reach the one bound wrapper's core through a
    // process-wide slot, since the engine passes no user data.
    static void onReceiveMediaTrack(int32_t handle, const char *json);
    static void onNothing();
    static void onFrameSizeChange(int32_t handle, int32_t, int32_t, int32_t sourceId, int32_t videoTrackIndex,
                                  const float *rect);
    static void onReceiveControlData(int32_t handle, const char *data, int32_t length);
    // Entries 4 to 6: copy, then fire `event` on worker thread 1 or the GUI thread.
    static void relayData(int32_t handle, const char *data, int32_t length, DataEvent Events::*event, bool onWorker);
    static void onReceiveData2(int32_t handle, const char *data, int32_t length);
    static void onReceiveData3(int32_t handle, const char *data, int32_t length);
    static void onReceiveData4(int32_t handle, const char *data, int32_t length);
    static void onRoomState(int32_t handle, int32_t state);
    static void OnSignalPush(int32_t handle, const char *data, int32_t length);
    static void OnQosStats(int32_t handle, const char *json);
    static void onPeerConnectionState(int32_t handle, int32_t state);
    static void onConnectionStateCodeChange(int32_t handle, int32_t stateCode);
    static void onReportEvent(int32_t handle, const char *name, int32_t nameLength, const char *data,
                              int32_t dataLength);
    static void onDualNegotiateCapability(int32_t handle, const char *data, int32_t length);
    static void onReceiveDataChannel(int32_t handle, const char *name, int32_t length);
    static void onSignalData(int32_t handle, const char *data, int32_t length);

    Loader loader_;
    StreamerCallbackTable callbacks_{};
    std::atomic<bool> supportTrueColor_{false};
    std::map<StreamerWindow, int32_t> windowMap_;
};
