/*
 * Runs the client end of the link on the owner's thread, between the dispatch registered in IPCApi
 * and one socket that is reused for every connection. connectToServer only starts an attempt; the
 * outcome comes back later through onConnected or onError. Payloads the socket has already cut
 * arrive in onRecvFrame and go straight to the dispatch, while raw bytes pass through the decoder
 * in onRecvData. A dispatch call may delete this channel, so code that goes on afterwards first
 * tests a weak copy of alive_ before it touches a member.
 */
#include "ipc/ipc_client_channel.h"

#include <vector>

#include "base/log/log_statement.h"
#include "ipc/ipc_api.h"

IPCClientChannel::IPCClientChannel() = default;

IPCClientChannel::~IPCClientChannel() {
    *alive_ = false;
    logPrintfInfo("IPCClientChannel::~IPCClientChannel()");
    // The socket goes first, while decoder_ and alive_ still exist: members are destroyed in
    // reverse order of declaration, so it would otherwise outlive them.
    if (socket_) {
        close();
        socket_.reset();
    }
}

// The value is kept here as well because the socket does not exist before the first
// connectToServer, which hands it on.
void IPCClientChannel::setBusyRetryMs(uint32_t ms) {
    busyRetryMs_ = ms;
    if (socket_) {
        socket_->setBusyRetryMs(ms);
    }
}

void IPCClientChannel::connectToServer(const std::string &pipeName) {
    logPrintfInfo("IPCClientChannel::connectToServer");
    if (pipeName.empty()) {
        return;
    }
    if (socket_) {
        const int st = socket_->state();
        if (st == Connecting || st == Connected) {
            logPrintfInfo("IPCClientChannel::Socket is connecting or connected");
            return;
        }
        logPrintfInfo("IPCClientChannel::Server is to close");
        // Joins the worker of the last attempt and frees its window and events. init starts a new
        // thread in the same std::thread member, and assigning over one that is still joinable
        // ends the process.
        close();
    } else {
        socket_ = std::make_unique<IPCLocalSocketImpl>();
        socket_->setBusyRetryMs(busyRetryMs_);
    }
    // init comes first, on a reused socket too: close has cleared the notify target and destroyed
    // the window, and the socket refuses to connect without a window.
    socket_->init(this);
    socket_->connectToServer(pipeName);
    // Connecting passes this test too, since the worker opens the pipe. The read event stays set
    // until the worker gets to it.
    if (socket_->state() != Unconnected) {
        socket_->startReading();
    } else {
        logPrintfInfo("IPCClientChannel::Server is not connected");
    }
}

void IPCClientChannel::close() {
    // Half a frame from the old stream must not be joined to the first bytes of the next one.
    decoder_.clear();
    if (socket_) {
        logPrintfInfo("IPCClientChannel::close disconnectFromServer and term");
        // This must precede term, which drops the pipe that the disconnect ends. Without a pipe
        // the disconnect does nothing, and term still stops the worker.
        socket_->disconnectFromServer();
        socket_->term();
    }
}

void IPCClientChannel::expectServerClose() {
    if (socket_) {
        socket_->expectPeerClose();
    }
}

bool IPCClientChannel::flush(uint32_t timeoutMs) {
    return socket_ && socket_->flush(timeoutMs);
}

bool IPCClientChannel::isConnected() const {
    return socket_ && socket_->state() == Connected;
}

bool IPCClientChannel::serverIdentity(platform::PipePeerIdentity *out) const {
    return socket_ && socket_->peerIdentity(out);
}

void IPCClientChannel::sendMessage(const char *bytes, int count) {
    // Stricter than the socket, which would also queue a frame while Connecting. The caller gets
    // no result: a message refused here is only logged.
    if (!socket_ || socket_->state() != Connected) {
        logPrintfInfo("IPCClientChannel::sendMessage disconnected");
        return;
    }
    // A count of 0 is allowed and sends a bare 12-byte header; the largest payload is 524288 - 12
    // = 524276 bytes.
    if (count < 0 || static_cast<uint32_t>(count) > kIpcMaxPayloadSize) {
        logPrintfCritical("IPCClientChannel::sendMessage buf too big, size = %d", count);
        return;
    }
    if (socket_->writeFrame(bytes, static_cast<uint32_t>(count)) == -1) {
        logPrintfInfo("IPCClientChannel::sendMessage, Fail on sendMessage");
    }
}

void IPCClientChannel::onConnected() {
    logPrintfInfo("IPCClientChannel::onConnected");
    if (IIPCClientDispatch *dispatch = IPCApi::instance().clientDispatch()) {
        logPrintfInfo("IPCClientChannel::onConnected notify");
        dispatch->onConnected();
    }
}

void IPCClientChannel::onDisconnected() {
    logPrintfInfo("IPCClientChannel::onDisconnected");
    // Done before the dispatch call, after which this channel may no longer exist.
    decoder_.clear();
    if (IIPCClientDispatch *dispatch = IPCApi::instance().clientDispatch()) {
        logPrintfInfo("IPCClientChannel::onDisConnected notify");
        dispatch->onDisconnected();
    }
}

// The dispatch hears of the error before the socket is closed. After a failure such as
// AccessDeniedError the socket is left as it is, and the next connectToServer closes it.
void IPCClientChannel::onError(int code) {
    std::weak_ptr<bool> alive = alive_;
    if (IIPCClientDispatch *dispatch = IPCApi::instance().clientDispatch()) {
        logPrintfInfo("IPCClientChannel::onError notify");
        dispatch->onError(code);
        if (alive.expired()) {
            return;
        }
    }
    if (code == ServerNotFoundError) {
        logPrintfInfo("IPCClientChannel::onError ServerNotFoundError");
        close();
        return;
    }
    if (code == PipeClosedError || code == UnknownError) {
        close();
    }
    logPrintfInfo("IPCClientChannel::onError: %d", code);
}

// The header was already checked on the worker, so the payload normally skips the decoder. With no
// dispatch registered it is dropped.
void IPCClientChannel::onRecvFrame(const std::string &payload) {
    if (decoder_.buffer().remaining() > 0) {
        // Bytes of a read are still waiting in the decoder: keep the stream's order.
        IIPCLocalSocketNotify::onRecvFrame(payload);
        return;
    }
    if (IIPCClientDispatch *dispatch = IPCApi::instance().clientDispatch()) {
        dispatch->onRecvData(payload);
    }
}

void IPCClientChannel::onRecvData(const char *bytes, int count) {
    bool headerSeen = false;
    std::vector<std::string> frames;
    const IpcFrameDecoder::Result result = decoder_.onRecvData(bytes, count, &headerSeen, &frames);
    std::weak_ptr<bool> alive = alive_;
    for (const std::string &payload : frames) {
        // Looked up again for each frame, because the previous delivery may have unregistered the
        // dispatch; the remaining frames are then dropped.
        IIPCClientDispatch *dispatch = IPCApi::instance().clientDispatch();
        if (!dispatch) {
            break;
        }
        dispatch->onRecvData(payload);
        if (alive.expired()) {
            return;
        }
    }
    // Whole frames that came before the bad header have been delivered by now.
    if (result == IpcFrameDecoder::Result::BadFrame) {
        // The stream is out of step: nothing after this point can be trusted.
        logPrintfInfo("IPCClientChannel::onRecvData bad frame, closing the link");
        // If a delivery above already closed the link, the state is no longer Connected and the
        // dispatch is not told a second time.
        if (socket_ && socket_->state() == Connected) {
            // Tell the dispatch as a broken pipe would, then close.
            onDisconnected();
            if (alive.expired()) {
                return;
            }
            onError(PipeClosedError);
        }
    }
}
