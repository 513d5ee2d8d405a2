#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_frame.h"
#include "ipc/ipc_local_socket.h"
#include "platform/pipe_endpoint.h"

class IpcNotifyWindow;
class IPCServerObject;
namespace platform {
class NamedMutex;
}

inline constexpr uint32_t WM_IPC_NEW_CONNECTION = 1224;
inline constexpr uint32_t WM_IPC_STOP_LISTEN = 1225;

// Pipe access for the server's pipe: authenticated users read, write, execute
// and delete; the system and administrators get all.
inline constexpr char kPipeSddl[] = "D:(A;OICI;GRGWGXSD;;;AU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// The listening end of the pipe. A waiting thread accepts clients as they
// arrive and wakes the server thread, which adopts them.
class IPCLocalServer {
public:
    static constexpr int kPendingInstances = 8;

    explicit IPCLocalServer(IPCServerObject *owner);
    ~IPCLocalServer();
    IPCLocalServer(const IPCLocalServer &) = delete;
    IPCLocalServer &operator=(const IPCLocalServer &) = delete;

    bool listen(const std::string &name);
    void waitForNewConnection();
    void onNewConnection();
    void close();
    bool isListening() const { return listener_.isListening(); }

private:
    void connectionWaitLoop();
    void windowProc(uint32_t msg);

    IPCServerObject *owner_;
    std::string pipePath_;
    IpcNotifyWindow *window_ = nullptr;
    platform::PipeListener listener_;
    std::unique_ptr<platform::WaitEvent> stopEvent_;
    std::thread thread_;
    std::mutex acceptedMutex_;
    std::vector<platform::PipeHandlePtr> accepted_;
    bool stop_ = false;
};

// One adopted client.
class IPCServerChannel : public IIPCLocalSocketNotify {
public:
    IPCServerChannel(platform::PipeHandlePtr pipe, IPCServerObject *server);
    ~IPCServerChannel() override;

    void start();
    void setUuid(const std::string &uuid) { uuid_ = uuid; }
    const std::string &uuid() const { return uuid_; }
    bool isConnected() const;
    void sendMessage(const char *bytes, int count);
    // Bytes as they are, with no frame around them (see IPCServerObject::sendRawToClient).
    bool sendRaw(const char *bytes, int count);
    // Frames handed over and not yet taken by the writer (see IPCServerObject::queuedToClient).
    uint32_t queuedFrames() const;
    void closeSocket();
    // Hands over what the client sent before now; the channel then only closes.
    void readRemaining();
    bool receivedFrame() const { return receivedFrame_; }

    void onConnected() override {}
    void onDisconnected() override {}
    void onError(int code) override;
    void onRecvData(const char *bytes, int count) override;
    void onRecvFrame(const std::string &payload) override;
    void onRecvHeader() override { receivedFrame_ = true; }

private:
    bool receivedFrame_ = false;
    std::unique_ptr<IPCLocalSocketImpl> socket_;
    platform::PipeHandlePtr pipe_;
    IpcFrameDecoder decoder_{"IPCServerChannel"};
    std::string uuid_;
    IPCServerObject *server_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The server side: the listener, the adopted clients by uuid and the ready mutex.
class IPCServerObject {
public:
    IPCServerObject();
    ~IPCServerObject();
    IPCServerObject(const IPCServerObject &) = delete;
    IPCServerObject &operator=(const IPCServerObject &) = delete;

    void CreateMutex(const std::string &pipeName, const std::string &mutexName);
    void close();
    // Before the clients are dropped: every client's sent bytes go to the
    // dispatch, which a disconnect would otherwise throw away unread.
    void readRemainingFromClients();
    void connectionIncoming(platform::PipeHandlePtr pipe);
    void connectionClose(IPCServerChannel *channel, bool notify);
    bool verifyClientProcess(const platform::PipeHandle &pipe);
    void broadcast(const std::string &payload);
    void sendToClient(const std::string &uuid, const std::string &payload);
    // Writes bytes to one client exactly as given, in order with its frames:
    // for a server that must control how frames meet the stream (several in
    // one write, or one cut over several writes). At most kIpcMaxFrameSize
    // bytes a call; the caller keeps the stream well-formed. False when the
    // client is unknown or the bytes were refused.
    bool sendRawToClient(const std::string &uuid, const std::string &bytes);
    // How many frames (or raw writes) to the client still wait for the pipe:
    // a server that makes a long run of frames makes the next ones when they
    // run low, instead of queueing them all. 0 for an unknown client.
    uint32_t queuedToClient(const std::string &uuid) const;
    static std::string newUuid();

    size_t channelCount() const { return channels_.size(); }
    std::vector<std::string> uuids() const;
    bool isListening() const { return listener_ && listener_->isListening(); }

    // Whether the host is a test environment, where clients are not checked:
    // by default the installation's own mark (isReportTestEnv); tests and the
    // stand-in service replace the query, an empty one restores the default.
    void setTestEnvironmentQuery(std::function<bool()> query) { testEnvironment_ = std::move(query); }

private:
    std::unique_ptr<IPCLocalServer> listener_;
    std::map<std::string, std::unique_ptr<IPCServerChannel>> channels_;
    std::unique_ptr<platform::NamedMutex> readyMutex_;
    std::function<bool()> testEnvironment_;
};
