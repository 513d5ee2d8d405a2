#pragma once

#include <memory>
#include <string>

class IPCClientChannel;
class IPCServerObject;
namespace platform {
struct PipePeerIdentity;
}

// What the user of the client side receives, always on the thread that
// called IPCApi::connectToServer.
class IIPCClientDispatch {
public:
    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onError(int code) = 0;
    virtual void onRecvData(const std::string &payload) = 0;

protected:
    virtual ~IIPCClientDispatch() = default;
};

// What the user of the server side receives, on the thread that called
// IPCApi::createServer.
class IIPCServerDispatch {
public:
    virtual void onClientConnected(const std::string &uuid) = 0;
    virtual void onClientDisconnected(const std::string &uuid) = 0;
    virtual void onRecvData(const std::string &uuid, const std::string &payload) = 0;

protected:
    virtual ~IIPCServerDispatch() = default;
};

// The process-wide facade of the IPC library. Pipe and mutex names are wide
// text, as the named objects of the host are.
class IPCApi {
public:
    static IPCApi &instance();

    // Client side.
    void registerClientDispatch(IIPCClientDispatch *dispatch);
    void unregisterClientDispatch();
    IIPCClientDispatch *clientDispatch() const { return clientDispatch_; }
    // True while a server holds the named ready mutex.
    bool isServerReady(const std::u16string &mutexName);
    void connectToServer(const std::u16string &pipeName);
    // The process at the server end of the client channel's current
    // connection (pid, account, image), as read from that connection itself.
    // False while the channel is not connected or the server could not be
    // identified. Meant for onConnected, before anything is sent.
    bool connectedServerIdentity(platform::PipePeerIdentity *out) const;
    void sendMessage(const std::string &payload);
    // The server is about to close the current connection because this client
    // asked it to (the program stops the service when it quits): that end is
    // logged as information, not as an error.
    void expectServerClose();
    // Waits, at most timeoutMs, until every frame sent so far is in the pipe.
    // For a request that must reach the server before something the server
    // hears by another way (the quit's stop codes). False when frames are
    // still queued at the end, or the link is down.
    bool flushClient(uint32_t timeoutMs);
    IPCClientChannel *clientChannel();

    // Server side.
    void createServer(const std::u16string &pipeName, const std::u16string &mutexName);
    void closeServer();
    void broadcast(const std::string &payload);
    void send2Client(const std::string &uuid, const std::string &payload);
    void registerServerDispatch(IIPCServerDispatch *dispatch) { serverDispatch_ = dispatch; }
    void unregisterServerDispatch() { serverDispatch_ = nullptr; }
    IIPCServerDispatch *serverDispatch() const { return serverDispatch_; }
    IPCServerObject *serverObject();

    // Frees the channel and the server object (process exit; tests start afresh with it).
    void reset();

private:
    IPCApi();
    ~IPCApi();

    std::unique_ptr<IPCServerObject> serverObject_;
    std::unique_ptr<IPCClientChannel> clientChannel_;
    IIPCServerDispatch *serverDispatch_ = nullptr;
    IIPCClientDispatch *clientDispatch_ = nullptr;
};
