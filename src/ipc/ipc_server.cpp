/*
 * Accepts local pipe clients on a background thread and serves them on the thread that owns the
 * server object. The wait thread only takes connections off the listener, queues them under a
 * mutex and posts a message; the window procedure then drains the queue, checks the process behind
 * each connection and stores a channel under a fresh uuid. Received bytes go through the channel
 * to the dispatch registered in IPCApi. A channel that fails asks the server object to close it,
 * which destroys the channel in the middle of its own call, so nothing may touch its members
 * afterwards.
 */
#include "ipc/ipc_server.h"

#include <QUuid>

#include "base/log/log.h"
#include "biz_common/utils/machine_utils.h"
#include "biz_common/utils/win/signature_verifier.h"
#include "ipc/ipc_api.h"
#include "ipc/ipc_notify_window.h"
#include "platform/last_error.h"
#include "platform/named_mutex.h"
#include "platform/processes.h"

namespace pe = platform::pipe_error;

namespace {
// listen() puts this before a bare name and leaves a full path alone, so "demo" and
// "\\.\pipe\demo" open the same pipe.
constexpr std::string_view kServerPipePrefix = "\\\\.\\pipe\\";
}

// ---------------------------------------------------------------- listener

IPCLocalServer::IPCLocalServer(IPCServerObject *owner) : owner_(owner) {}

// close() joins the wait thread; destroying a std::thread that is still joinable would end the
// process.
IPCLocalServer::~IPCLocalServer() {
    close();
}

bool IPCLocalServer::listen(const std::string &name) {
    // Listening again starts from nothing: the old wait thread is joined here, before the window
    // and the event it uses are replaced below.
    close();
    stop_ = false;
    // Made before the wait thread exists, because that thread posts to it. The captured this stays
    // valid since close() destroys the window before the object goes.
    window_ = new IpcNotifyWindow([this](uint32_t msg, void *, intptr_t, const std::string &) { windowProc(msg); });
    pipePath_ = name.compare(0, kServerPipePrefix.size(), kServerPipePrefix) == 0
                    ? name
                    : std::string(kServerPipePrefix) + name;
    stopEvent_ = std::make_unique<platform::WaitEvent>(platform::WaitEvent::Kind::ManualReset);
    const uint32_t error = listener_.listen(pipePath_, kPendingInstances);
    if (error != pe::kSuccess) {
        logPrintfInfo("IPCLocalServer::addListener CreateNamedPipe Error: %u", error);
        return false;
    }
    return true;
}

void IPCLocalServer::waitForNewConnection() {
    // One wait thread at a time. A thread that ended by itself stays joinable until close() joins
    // it, so waiting cannot resume before the next listen().
    if (thread_.joinable() || !listener_.isListening()) {
        return;
    }
    // std::thread throws when the system cannot start a thread. The listener is left as it is and
    // a later call may try again.
    try {
        thread_ = std::thread([this] { connectionWaitLoop(); });
    } catch (const std::exception &) {
        logPrintfInfo("IPCLocalServer::beginthreadex error");
        return;
    }
    logPrintfInfo("IPCLocalServer::waitForNewConnection");
}

// Runs on the wait thread. It uses stopEvent_, listener_ and window_ without a lock, which holds
// only because close() joins this thread before it releases them.
void IPCLocalServer::connectionWaitLoop() {
    // The wait result is kWaitObject0 plus the index of the signalled handle: 0 is the stop event
    // and 1 the listener, so any result but 1 ends the loop.
    platform::Waitable *handles[2] = {stopEvent_.get(), &listener_};
    for (;;) {
        uint32_t error = 0;
        const uint32_t result = platform::waitForMultipleObjectsEx(handles, 2, platform::kInfinite, false, &error);
        if (result != platform::kWaitObject0 + 1) {
            return; // stopped, or the wait itself broke
        }
        // Clients are taken off the listening socket here, as a pending pipe
        // instance completes its connect, and adopted on the server thread.
        bool any = false;
        // One wake may stand for several clients, so accept until the listener refuses. kIoPending
        // then means that no more are waiting and the outer loop goes back to wait; another error
        // ends listening.
        for (;;) {
            platform::PipeHandlePtr pipe;
            error = listener_.accept(&pipe);
            if (error != pe::kSuccess) {
                break;
            }
            // Held for the push only, so the server thread can swap the list out between two
            // accepts.
            std::lock_guard<std::mutex> lock(acceptedMutex_);
            accepted_.push_back(std::move(pipe));
            any = true;
        }
        // One message covers the whole batch, as onNewConnection takes everything queued. It is
        // posted before the error check below, so clients accepted ahead of a failure are still
        // announced ahead of the stop.
        if (any) {
            window_->postMessage(WM_IPC_NEW_CONNECTION, this, 0);
        }
        // The thread cannot call close() itself, because close() would then join the thread it
        // runs on. It asks the server thread to do so and leaves.
        if (error != pe::kIoPending) {
            logPrintfInfo("IPCLocalServer::addListener ConnectNamedPipe Error: %u", error);
            window_->postMessage(WM_IPC_STOP_LISTEN, this, 0);
            return;
        }
    }
}

void IPCLocalServer::windowProc(uint32_t msg) {
    if (msg == WM_IPC_NEW_CONNECTION) {
        if (!stop_) {
            onNewConnection();
        }
    } else if (msg == WM_IPC_STOP_LISTEN) {
        stop_ = true;
        // This destroys the window whose procedure is running; the window frees itself only after
        // the procedure has returned.
        close();
    }
}

// The swap empties the queue under the lock and the clients are adopted outside it. Adoption
// checks a process and calls the dispatch, and the wait thread should not be held up by that.
void IPCLocalServer::onNewConnection() {
    std::vector<platform::PipeHandlePtr> pipes;
    {
        std::lock_guard<std::mutex> lock(acceptedMutex_);
        pipes.swap(accepted_);
    }
    for (platform::PipeHandlePtr &pipe : pipes) {
        owner_->connectionIncoming(std::move(pipe));
    }
}

// The order matters: the wait thread is stopped first, and only then are the listener, the queue
// and the window it uses taken down. Each step accepts a part that is already closed, so repeated
// calls are harmless.
void IPCLocalServer::close() {
    if (thread_.joinable()) {
        stopEvent_->set();
        thread_.join();
    }
    listener_.close();
    {
        std::lock_guard<std::mutex> lock(acceptedMutex_);
        // These clients were accepted but not yet adopted, so no channel exists that would
        // disconnect them.
        for (const platform::PipeHandlePtr &pipe : accepted_) {
            pipe->disconnect();
        }
        accepted_.clear();
    }
    if (window_) {
        IpcNotifyWindow::destroy(window_);
        window_ = nullptr;
    }
    stopEvent_.reset();
    pipePath_.clear();
}

// ---------------------------------------------------------------- channel

IPCServerChannel::IPCServerChannel(platform::PipeHandlePtr pipe, IPCServerObject *server)
    : pipe_(std::move(pipe)), server_(server) {}

// onRecvData watches for this destruction through a weak_ptr to alive_. It tests expiry, which
// comes when the members are destroyed, so alive_ must keep a single owner.
IPCServerChannel::~IPCServerChannel() {
    *alive_ = false;
    if (socket_) {
        closeSocket();
    }
    logPrintfInfo("IPCServerConnection::~IPCServerConnection");
}

// Called once the channel has its uuid and is in the server's map, since callbacks may come as
// soon as reading starts and they need both.
void IPCServerChannel::start() {
    socket_ = std::make_unique<IPCLocalSocketImpl>();
    socket_->init(this);
    socket_->attach(pipe_);
    socket_->startReading();
}

bool IPCServerChannel::isConnected() const {
    return socket_ && socket_->state() == Connected;
}

// The difference of the ring's two counters: 12 written and 9 read leave 3 waiting. A channel
// without a socket reports 0.
uint32_t IPCServerChannel::queuedFrames() const {
    return socket_ ? socket_->sendRing().writeCount() - socket_->sendRing().readCount() : 0;
}

// Can be called repeatedly. With the socket gone, both send methods refuse and readRemaining()
// does nothing.
void IPCServerChannel::closeSocket() {
    if (!socket_) {
        return;
    }
    socket_->disconnectFromServer();
    socket_->term();
    socket_.reset();
}

void IPCServerChannel::readRemaining() {
    if (socket_) {
        socket_->readRemaining();
    }
}

// An empty payload is allowed here, unlike in sendRaw(). Bad sizes are only logged and leave the
// client connected, while a failed write closes it.
void IPCServerChannel::sendMessage(const char *bytes, int count) {
    if (!socket_ || socket_->state() != Connected) {
        logPrintfInfo("IPCServerChannel::sendMessage disconnected");
        return;
    }
    if (count < 0 || static_cast<uint32_t>(count) > kIpcMaxPayloadSize) {
        logPrintfCritical("IPCServerChannel::sendMessage buf too big");
        return;
    }
    if (socket_->writeFrame(bytes, static_cast<uint32_t>(count)) == -1) {
        logPrintfInfo("IPCServerChannel::sendMessage: Not enqueued");
        // Destroys this channel, so it has to stay the last statement that runs.
        server_->connectionClose(this, receivedFrame_);
    }
}

// The limit is a whole frame rather than a payload, because the caller supplies any framing within
// the bytes.
bool IPCServerChannel::sendRaw(const char *bytes, int count) {
    if (!socket_ || socket_->state() != Connected) {
        logPrintfInfo("IPCServerChannel::sendRaw disconnected");
        return false;
    }
    // One write of the worker takes at most a frame's worth.
    if (count <= 0 || static_cast<uint32_t>(count) > kIpcMaxFrameSize) {
        logPrintfCritical("IPCServerChannel::sendRaw bad size %d", count);
        return false;
    }
    if (socket_->write(bytes, count) == -1) {
        logPrintfInfo("IPCServerChannel::sendRaw: Not enqueued");
        server_->connectionClose(this, receivedFrame_);
        // The channel no longer exists here; returning a constant touches no member.
        return false;
    }
    return true;
}

// Just these two codes cost the client its connection; other codes are ignored. Nothing may follow
// connectionClose, which destroys the channel.
void IPCServerChannel::onError(int code) {
    if (code == PipeClosedError || code == UnknownError) {
        logPrintfInfo("IPCServerConnectionPrivate on Error %d", code);
        server_->connectionClose(this, receivedFrame_);
    }
}

void IPCServerChannel::onRecvFrame(const std::string &payload) {
    if (decoder_.buffer().remaining() > 0) {
        // Bytes of a read are still waiting in the decoder: keep the stream's order.
        IIPCLocalSocketNotify::onRecvFrame(payload);
        return;
    }
    // Decides whether a later close is reported: this class passes the flag as notify, so a client
    // that never sent a frame goes without onClientDisconnected.
    receivedFrame_ = true;
    if (IIPCServerDispatch *dispatch = IPCApi::instance().serverDispatch()) {
        dispatch->onRecvData(uuid_, payload);
    }
}

// Decodes the whole read into a local list before any dispatch runs, so the payloads outlive the
// channel if a handler closes it.
void IPCServerChannel::onRecvData(const char *bytes, int count) {
    bool headerSeen = false;
    std::vector<std::string> frames;
    const IpcFrameDecoder::Result result = decoder_.onRecvData(bytes, count, &headerSeen, &frames);
    if (headerSeen) {
        receivedFrame_ = true;
    }
    std::weak_ptr<bool> alive = alive_;
    for (const std::string &payload : frames) {
        // Looked up again for each frame, as a handler may have changed it. Without a dispatch the
        // remaining frames of this read are dropped.
        IIPCServerDispatch *dispatch = IPCApi::instance().serverDispatch();
        if (!dispatch) {
            break;
        }
        dispatch->onRecvData(uuid_, payload);
        if (alive.expired()) {
            return; // the dispatch closed this client
        }
    }
    // Checked after the loop, so complete frames that came before the bad one still reach the
    // dispatch.
    if (result == IpcFrameDecoder::Result::BadFrame) {
        logPrintfInfo("IPCServerChannel::onRecvData bad frame, closing the client");
        server_->connectionClose(this, receivedFrame_);
    }
}

// ---------------------------------------------------------------- server object

IPCServerObject::IPCServerObject() = default;

IPCServerObject::~IPCServerObject() {
    // Clients first: their sockets post to nothing once they are gone.
    channels_.clear();
    // Joins the wait thread and drops its undelivered messages, so no client can be adopted into
    // the map just cleared.
    listener_.reset();
    readyMutex_.reset();
}

// May be called again to move to another pipe: listen() closes the old listener first, while
// clients already adopted keep their channels. The mutex comes last because clients probe it
// before they connect.
void IPCServerObject::CreateMutex(const std::string &pipeName, const std::string &mutexName) {
    if (!listener_) {
        listener_ = std::make_unique<IPCLocalServer>(this);
    }
    listener_->listen(pipeName);
    listener_->waitForNewConnection();
    // Let go before the new one is made, so a second call with the same name does not meet this
    // server's own earlier hold.
    readyMutex_.reset();
    platform::NamedMutex::Result result = platform::NamedMutex::Result::Failed;
    readyMutex_ = platform::NamedMutex::create(mutexName, result);
    if (readyMutex_) {
        // A name that already existed still yields a mutex, and it is kept; only a null result
        // leaves the server without one.
        if (result == platform::NamedMutex::Result::AlreadyExisted) {
            logPrintfInfo("IPCServerObject::CreateMutex failed, mutex object already exist!");
        } else {
            logPrintfInfo("IPCServerObject::CreateMutex success");
        }
    } else {
        logPrintfInfo("IPCServerObject::CreateMutex failed, %u", platform::getLastError());
    }
}

// Ends the intake of new clients only. Adopted channels stay connected until connectionClose or
// the destructor removes them.
void IPCServerObject::close() {
    // Clients see the server as not ready from here on.
    readyMutex_.reset();
    if (listener_) {
        listener_->close();
    }
}

void IPCServerObject::readRemainingFromClients() {
    // A dispatch may close a client: walk the uuids, not the map.
    for (const std::string &uuid : uuids()) {
        auto it = channels_.find(uuid);
        if (it != channels_.end()) {
            it->second->readRemaining();
        }
    }
}

// A snapshot by value: it stays usable while channels are erased, but an entry may be stale by the
// time it is used, so callers look each uuid up again.
std::vector<std::string> IPCServerObject::uuids() const {
    std::vector<std::string> out;
    for (const auto &entry : channels_) {
        out.push_back(entry.first);
    }
    return out;
}

std::string IPCServerObject::newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

void IPCServerObject::connectionIncoming(platform::PipeHandlePtr pipe) {
    logPrintfInfo("IPCServerObject::connectionIncoming, %d", pipe ? pipe->fd() : -1);
    if (!pipe) {
        return;
    }
    if (!verifyClientProcess(*pipe)) {
        logPrintfInfo("IPCServerObject::connectionIncoming, client process verification FAILED, rejecting connection");
        pipe->disconnect();
        return;
    }
    const std::string uuid = newUuid();
    if (uuid.empty()) {
        // A client without an identity could never be addressed or closed: refuse it.
        logPrintfInfo("IPCServerObject::connectionIncoming, no uuid for the client, closing it");
        pipe->disconnect();
        return;
    }
    auto channel = std::make_unique<IPCServerChannel>(std::move(pipe), this);
    IPCServerChannel *raw = channel.get();
    // Stored before start(), because an error reported while starting leads to connectionClose,
    // which searches this map. The local uuid stays valid for the report below even then.
    channels_[uuid] = std::move(channel);
    raw->setUuid(uuid);
    raw->start();
    if (IIPCServerDispatch *dispatch = IPCApi::instance().serverDispatch()) {
        dispatch->onClientConnected(uuid);
    }
}

// Refuses whenever something cannot be found out: the process id, the image path or the signature.
// A test environment skips the signature alone; the id and the path must still be obtained.
bool IPCServerObject::verifyClientProcess(const platform::PipeHandle &pipe) {
    uint32_t pid = 0;
    const uint32_t error = platform::getNamedPipeClientProcessId(pipe, &pid);
    if (error != pe::kSuccess) {
        logPrintfCritical("IPCServerObject::verifyClientProcess, GetNamedPipeClientProcessId failed, error=%lu",
                          static_cast<unsigned long>(error));
        return false;
    }
    logPrintfInfo("IPCServerObject::verifyClientProcess, client PID=%lu", static_cast<unsigned long>(pid));
    uint32_t openError = 0;
    const std::optional<std::filesystem::path> imagePath = platform::processApi().executablePath(pid, &openError);
    if (!imagePath) {
        // The process could not be opened (gone, or not ours to look at).
        logPrintfCritical("IPCServerObject::verifyClientProcess, OpenProcess failed for PID=%lu, error=%lu",
                          static_cast<unsigned long>(pid), static_cast<unsigned long>(openError));
        return false;
    }
    const std::string image = imagePath->string();
    if (image.empty()) {
        logPrintfCritical("IPCServerObject::verifyClientProcess, QueryFullProcessImageNameW failed");
        return false;
    }
    // A query that was set replaces the installation's own mark; an empty one falls back to it.
    if (testEnvironment_ ? testEnvironment_() : isReportTestEnv()) {
        logPrintfInfo("IPCServerObject::verifyClientProcess, signature check skipped in test environment");
        return true;
    }
    using signature_verifier::SignatureVerifier;
    const std::u16string path = QString::fromStdString(image).toStdU16String();
    const int result = SignatureVerifier::Verify(path, signature_verifier::kTrustedSignerName);
    if (result != SignatureVerifier::Success) {
        const std::string text = QString::fromStdU16String(SignatureVerifier::ResultText(result)).toStdString();
        logPrintfCritical("IPCServerObject::verifyClientProcess, signature verification FAILED: %s, error=%s",
                          image.c_str(), text.c_str());
        return false;
    }
    logPrintfInfo("IPCServerObject::verifyClientProcess, signature verified successfully");
    return true;
}

void IPCServerObject::connectionClose(IPCServerChannel *channel, bool notify) {
    // A copy, since uuid() refers into the channel destroyed below and the dispatch still needs
    // the text.
    const std::string uuid = channel->uuid();
    logPrintfInfo("IPCServerObject::connectionClose, uuid %s", uuid.c_str());
    // Matched by address, not by uuid. If the channel is not in the map nothing is destroyed, but
    // the notification below still goes out.
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        if (it->second.get() == channel) {
            // Taken out of the map before it is destroyed, so nothing finds it half gone.
            std::unique_ptr<IPCServerChannel> doomed = std::move(it->second);
            channels_.erase(it);
            doomed.reset();
            break;
        }
    }
    // Comes last, so a handler that calls back into the server finds the client already gone from
    // the map.
    if (notify) {
        if (IIPCServerDispatch *dispatch = IPCApi::instance().serverDispatch()) {
            dispatch->onClientDisconnected(uuid);
        }
    }
}

void IPCServerObject::broadcast(const std::string &payload) {
    // A failing send closes its channel and erases it: walk the uuids, not the map.
    for (const std::string &uuid : uuids()) {
        auto it = channels_.find(uuid);
        if (it != channels_.end()) {
            it->second->sendMessage(payload.data(), static_cast<int>(payload.size()));
        }
    }
}

// An unknown uuid is ignored, and a failed write closes the client without telling the caller.
void IPCServerObject::sendToClient(const std::string &uuid, const std::string &payload) {
    auto it = channels_.find(uuid);
    if (it != channels_.end()) {
        it->second->sendMessage(payload.data(), static_cast<int>(payload.size()));
    }
}

// 0 can mean an empty queue, a missing socket or an unknown client, so it does not prove that the
// client is connected.
uint32_t IPCServerObject::queuedToClient(const std::string &uuid) const {
    auto it = channels_.find(uuid);
    return it == channels_.end() ? 0 : it->second->queuedFrames();
}

// False may also mean that the write failed and the client has been closed, after which its uuid
// is unknown.
bool IPCServerObject::sendRawToClient(const std::string &uuid, const std::string &bytes) {
    auto it = channels_.find(uuid);
    if (it == channels_.end()) {
        return false;
    }
    return it->second->sendRaw(bytes.data(), static_cast<int>(bytes.size()));
}
