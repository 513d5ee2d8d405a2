#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

protected:
    virtual ~IIPCLocalSocketNotify() = default;
};

// One direction of a socket's I/O. The overlapped record comes first so a
// completion routine finds the instance from the pointer it is given.
struct PipeInstance {
    platform::Overlapped overlapped;
    IPCLocalSocketImpl *owner = nullptr;
    platform::PipeHandlePtr pipe;
    std::unique_ptr<char[]> readBuffer; // read direction: kIpcMaxFrameSize bytes
    std::string writeBuffer;            // write direction: the frame being written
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
    // The sending thread (one thread only): count on success, -1 when refused.
    int write(const char *frame, int count);
    int write(std::string &&frame);
    int state() const { return state_.load(); }

    const IpcSendRing &sendRing() const { return ring_; }
    IpcSendRing &sendRingForTest() { return ring_; }
    // How long a busy pipe is retried when connecting (tests shorten it).
    void setBusyRetryMs(uint32_t ms) { busyRetryMs_ = ms; }
    static constexpr uint32_t kDefaultBusyRetryMs = 5000;

private:
    void workingFunc();
    void doConnecting();
    void doReadMessage();
    void doWriteMessage();
    void issueWrite(const char *bytes, uint32_t size);
    void setError(uint32_t error);
    void postMessage(uint32_t msg, intptr_t lParam, std::string data = {});
    void windowProc(uint32_t msg, void *wParam, intptr_t lParam, const std::string &data);
    platform::PipeHandlePtr pipe() const;

    static void completedReadRoutine(uint32_t errorCode, uint32_t bytes, platform::Overlapped *overlapped);
    static void completedWriteRoutine(uint32_t errorCode, uint32_t bytes, platform::Overlapped *overlapped);

    IpcNotifyWindow *m_hNotifyWnd = nullptr;
    mutable std::mutex pipeMutex_;
    platform::PipeHandlePtr pipe_;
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
    std::atomic<IIPCLocalSocketNotify *> notify_{nullptr};
    std::string pipePath_;
    uint32_t busyRetryMs_ = kDefaultBusyRetryMs;
};
