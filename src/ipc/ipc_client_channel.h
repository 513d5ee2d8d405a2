#pragma once

#include <memory>
#include <string>

#include "ipc/ipc_frame.h"
#include "ipc/ipc_local_socket.h"

// The client end of the service link: one socket, kept across connection
// attempts, and the decoder of what it reads. Owner thread only.
class IPCClientChannel : public IIPCLocalSocketNotify {
public:
    IPCClientChannel();
    virtual ~IPCClientChannel();

    void connectToServer(const std::string &pipeName);
    void close();
    void sendMessage(const char *bytes, int count);
    bool isConnected() const;
    // See IPCApi::expectServerClose.
    void expectServerClose();
    // See IPCApi::flushClient.
    bool flush(uint32_t timeoutMs);
    // The server this channel is connected to (see IPCApi::connectedServerIdentity).
    bool serverIdentity(platform::PipePeerIdentity *out) const;

    void onConnected() override;
    void onDisconnected() override;
    void onError(int code) override;
    void onRecvData(const char *bytes, int count) override;
    void onRecvFrame(const std::string &payload) override;

    // Tests: the socket of the current connection (null before the first connect).
    IPCLocalSocketImpl *socketForTest() const { return socket_.get(); }
    // How long a busy pipe is retried when connecting.
    void setBusyRetryMs(uint32_t ms);

private:
    std::unique_ptr<IPCLocalSocketImpl> socket_;
    IpcFrameDecoder decoder_{"IPCClientChannel"};
    uint32_t busyRetryMs_ = IPCLocalSocketImpl::kDefaultBusyRetryMs;
    // Cleared by the destructor, so a dispatch call that deletes the channel
    // ends the delivery of the frames of that read.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
