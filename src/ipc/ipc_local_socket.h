#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_frame.h"
#include "platform/pipe_endpoint.h"
#include "platform/wait_objects.h"

class IpcNotifyWindow;
class IPCLocalSocketImpl;

// Messages of the notify window; wParam is always the notify pointer.
inline constexpr uint32_t WM_IPC_CONNECTED = 1125;
inline constexpr uint32_t WM_IPC_DISCONNECTED = 1126;
inline constexpr uint32_t WM_IPC_ERROR = 1127;
inline constexpr uint32_t WM_IPC_RECV_DATA = 1129;

enum IpcSocketState { Unconnected = 0, Connecting = 2, Connected = 3, Closing = 6 };

// Argument of onError.
enum IpcSocketError { ServerNotFoundError = 2, AccessDeniedError = 3, PipeClosedError = 7, UnknownError = 9 };

// What a socket reports to its channel, always on the owner's thread.
class IIPCLocalSocketNotify {
public:
    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onError(int code) = 0;
    virtual void onRecvData(const char *bytes, int count) = 0;
    // The payload of one whole frame, already cut out of the stream by the
    // worker. By default it is handed on as the bytes of one read.
    virtual void onRecvFrame(const std::string &payload);
    // A valid frame header arrived whose payload is still on its way.
    virtual void onRecvHeader() {}

protected:
    virtual ~IIPCLocalSocketNotify() = default;
};

// One direction of a socket's I/O. The overlapped record comes first so a
// completion routine finds the instance from the pointer it is given.
struct PipeInstance {
    platform::Overlapped overlapped;
    IPCLocalSocketImpl *owner = nullptr;
    platform::PipeHandlePtr pipe;
    std::string writeBuffer; // write direction: the frame being written
    uint32_t toWrite = 0;
    uint32_t written = 0;
    std::atomic<bool> bPending{false};
    std::atomic<bool> bSuccess{false};
};

// A pipe endpoint with one worker thread that does all its I/O: at most one
// read and one write outstanding, frames to send taken from the send ring,
// every event handed to the owner's thread through the notify window.
class IPCLocalSocketImpl {
public:
    IPCLocalSocketImpl();
    ~IPCLocalSocketImpl();
    IPCLocalSocketImpl(const IPCLocalSocketImpl &) = delete;
    IPCLocalSocketImpl &operator=(const IPCLocalSocketImpl &) = delete;

    // Owner thread.
    void init(IIPCLocalSocketNotify *notify);
    void connectToServer(const std::string &name);
    void attach(const platform::PipeHandlePtr &pipe);
    void startReading();
    void disconnectFromServer();
    void term();
    // Stops the worker and hands over everything the peer sent before now:
    // what was read and not yet delivered, then what still waits in the pipe.
    // For a close that would otherwise drop it; only term() may follow.
    void readRemaining();
    // The sending thread (one thread only): count on success, -1 when refused.
    int write(const char *frame, int count);
    int write(std::string &&frame);
    // Writes header + payload as one frame (payload at most kIpcMaxPayloadSize):
    // the frame's size on success, -1 when refused. When nothing else is queued
    // it goes out at once from the calling thread, else through the ring.
    int writeFrame(const char *payload, uint32_t size);
    // Owner thread: waits, at most timeoutMs, until the worker has written
    // every queued frame. True when nothing is left queued; false on time-out
    // or when the link is not (or no longer) connected.
    bool flush(uint32_t timeoutMs);
    int state() const { return state_.load(); }
    // The owner asked the peer to go away (the program's quit stops the
    // service): the end of this connection is expected, and logged as such
    // instead of as an error. Cleared by the next connection.
    void expectPeerClose() { peerCloseExpected_ = true; }
    // Who is at the other end of the connection this socket made (client
    // side): read from the connected descriptor when the connect succeeded.
    // False while not connected or when the peer could not be identified.
    bool peerIdentity(platform::PipePeerIdentity *out) const;

    const IpcSendRing &sendRing() const { return ring_; }
    IpcSendRing &sendRingForTest() { return ring_; }
    // How long a busy pipe is retried when connecting (tests shorten it).
    void setBusyRetryMs(uint32_t ms) { busyRetryMs_ = ms; }
    static constexpr uint32_t kDefaultBusyRetryMs = 5000;
    // Received bytes the owner may have waiting before the worker pauses reading.
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;

private:
    void workingFunc();
    void doConnecting();
    void doReadMessage();
    void doWriteMessage();
    void issueWrite(const char *bytes, uint32_t size);
    int writeParts(const char *first, uint32_t firstSize, const char *second, uint32_t secondSize);
    bool readRoomAvailable();
    void onReadCompleted(uint32_t bytes);
    void deliverReceived();
    void stopWorker();
    void setError(uint32_t error);
    void postMessage(uint32_t msg, intptr_t lParam, std::string data = {});
    void windowProc(uint32_t msg, void *wParam, intptr_t lParam, const std::string &data);
    platform::PipeHandlePtr pipe() const;

    static void completedReadRoutine(uint32_t errorCode, uint32_t bytes, platform::Overlapped *overlapped);
    static void completedWriteRoutine(uint32_t errorCode, uint32_t bytes, platform::Overlapped *overlapped);

    IpcNotifyWindow *m_hNotifyWnd = nullptr;
    mutable std::mutex pipeMutex_;
    platform::PipeHandlePtr pipe_;
    // The peer of pipe_ as seen at connect (guarded by pipeMutex_).
    bool peerKnown_ = false;
    platform::PipePeerIdentity peer_;
    std::thread thread_;
    std::unique_ptr<platform::WaitEvent> termEvent_;
    std::unique_ptr<platform::WaitEvent> connectEvent_;
    std::unique_ptr<platform::WaitEvent> sendSemaphore_;
    std::unique_ptr<platform::WaitEvent> readEvent_;
    std::unique_ptr<platform::WaitEvent> connectedEvent_;
    std::unique_ptr<PipeInstance> m_pPipeInsRead;
    std::unique_ptr<PipeInstance> m_pPipeInsWrite;
    IpcSendRing ring_;
    std::atomic<int> state_{Unconnected};
    std::atomic<bool> peerCloseExpected_{false};
    std::atomic<IIPCLocalSocketNotify *> notify_{nullptr};
    std::string pipePath_;
    uint32_t busyRetryMs_ = kDefaultBusyRetryMs;

    // Receiving: the worker cuts frames and queues them; one posted message
    // makes the owner take everything queued so far.
    IpcPayloadPool payloadPool_{17};
    IpcFrameCutter cutter_{&payloadPool_};
    std::vector<IpcReceived> cut_; // worker's scratch
    std::mutex receivedMutex_;
    std::vector<IpcReceived> received_;
    bool deliveryPosted_ = false;
    // Bytes queued for the owner; past the limit the worker stops reading until
    // the owner has taken them, so a busy owner holds the peer back instead of
    // letting the queue grow.
    std::atomic<size_t> queuedBytes_{0};
    std::atomic<bool> readStalled_{false};
    // The rest of a frame that was partly written directly sits at the front
    // of the ring (owner thread only). If the link ends before the worker took
    // it, it must not open the next connection's stream.
    bool tailQueued_ = false;
    uint32_t tailIndex_ = 0;
    // Replaced by term: a delivery that outlives its connection stops.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
