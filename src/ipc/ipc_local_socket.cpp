#include "ipc/ipc_local_socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "ipc/ipc_log.h"
#include "ipc/ipc_notify_window.h"

namespace pe = platform::pipe_error;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

PipeInstance *instanceOf(platform::Overlapped *overlapped) {
    // The overlapped record is the instance's first member.
    return reinterpret_cast<PipeInstance *>(overlapped);
}

std::unique_ptr<PipeInstance> makeInstance(IPCLocalSocketImpl *owner) {
    auto instance = std::make_unique<PipeInstance>();
    instance->owner = owner;
    instance->bPending = false;
    instance->bSuccess = true;
    return instance;
}

} // namespace

void IIPCLocalSocketNotify::onRecvFrame(const std::string &payload) {
    std::string frame;
    if (encodeIpcFrame(payload.data(), static_cast<uint32_t>(payload.size()), &frame)) {
        onRecvData(frame.data(), static_cast<int>(frame.size()));
    }
}

IPCLocalSocketImpl::IPCLocalSocketImpl() = default;

IPCLocalSocketImpl::~IPCLocalSocketImpl() {
    // The owner disconnects and terms first; this only makes sure no worker
    // outlives the object.
    term();
}

void IPCLocalSocketImpl::init(IIPCLocalSocketNotify *notify) {
    notify_ = notify;
    m_hNotifyWnd = new IpcNotifyWindow([this](uint32_t msg, void *wParam, intptr_t lParam, const std::string &data) {
        windowProc(msg, wParam, lParam, data);
    });
    using Kind = platform::WaitEvent::Kind;
    termEvent_ = std::make_unique<platform::WaitEvent>(Kind::AutoReset);
    connectEvent_ = std::make_unique<platform::WaitEvent>(Kind::AutoReset);
    sendSemaphore_ = std::make_unique<platform::WaitEvent>(Kind::Semaphore, ring_.capacity());
    readEvent_ = std::make_unique<platform::WaitEvent>(Kind::AutoReset);
    connectedEvent_ = std::make_unique<platform::WaitEvent>(Kind::AutoReset);
    m_pPipeInsRead = makeInstance(this);
    m_pPipeInsWrite = makeInstance(this);
    // A new connection starts a new stream.
    peerCloseExpected_ = false;
    cutter_.reset();
    queuedBytes_ = 0;
    readStalled_ = false;
    thread_ = std::thread([this] { workingFunc(); });
}

void IPCLocalSocketImpl::connectToServer(const std::string &name) {
    const int st = state_.load();
    if (st == Connecting || st == Connected) {
        return;
    }
    if (!m_hNotifyWnd) {
        logPrintfCritical("IPCLocalSocketImpl::connectToServer, m_hNotifyWnd is null");
        return;
    }
    if (name.empty()) {
        state_ = Unconnected;
        postMessage(WM_IPC_ERROR, ServerNotFoundError);
        return;
    }
    pipePath_ = name.compare(0, kPipePrefix.size(), kPipePrefix) == 0 ? name : std::string(kPipePrefix) + name;
    state_ = Connecting;
    connectEvent_->set();
}

void IPCLocalSocketImpl::attach(const platform::PipeHandlePtr &pipe) {
    const int st = state_.load();
    if (st == Connecting || st == Connected || !m_hNotifyWnd) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        pipe_ = pipe;
    }
    // The worker first touches the instances after the read event below, whose
    // signal orders these writes before its reads.
    m_pPipeInsRead->pipe = pipe;
    m_pPipeInsWrite->pipe = pipe;
    m_pPipeInsRead->bSuccess = true;
    m_pPipeInsWrite->bSuccess = true;
    state_ = Connected;
    postMessage(WM_IPC_CONNECTED, 0);
    connectedEvent_->set();
}

void IPCLocalSocketImpl::startReading() {
    if (readEvent_) {
        readEvent_->set();
    }
}

platform::PipeHandlePtr IPCLocalSocketImpl::pipe() const {
    std::lock_guard<std::mutex> lock(pipeMutex_);
    return pipe_;
}

bool IPCLocalSocketImpl::peerIdentity(platform::PipePeerIdentity *out) const {
    if (state_.load() != Connected) {
        return false;
    }
    std::lock_guard<std::mutex> lock(pipeMutex_);
    if (!pipe_ || !peerKnown_) {
        return false;
    }
    *out = peer_;
    return true;
}

void IPCLocalSocketImpl::disconnectFromServer() {
    if (!pipe()) {
        return;
    }
    if (state_.load() == Connecting && connectedEvent_) {
        connectedEvent_->wait(3000);
    }
    logPrintfInfo("IPCLocalSocketImpl::disconnectFromServer()");
    state_ = Closing;
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (pipe_) {
            // Ends the link for both sides; the worker's outstanding operations
            // complete with an error and the descriptor closes with its last user.
            pipe_->disconnect();
            pipe_.reset();
        }
    }
    if (m_pPipeInsRead) {
        m_pPipeInsRead->bSuccess = false;
        m_pPipeInsWrite->bSuccess = false;
    }
    state_ = Unconnected;
    postMessage(WM_IPC_DISCONNECTED, 0);
    if (connectedEvent_) {
        connectedEvent_->reset();
    }
}

void IPCLocalSocketImpl::stopWorker() {
    if (thread_.joinable()) {
        // The worker's waits all include the term event, so it ends promptly;
        // no thread is ever killed.
        termEvent_->set();
        thread_.join();
    }
}

void IPCLocalSocketImpl::readRemaining() {
    // With the worker gone this thread is the only reader: a read the worker
    // had started and not finished took no bytes, so none are skipped.
    stopWorker();
    const platform::PipeHandlePtr handle = pipe();
    const std::weak_ptr<int> life = life_;
    if (handle && m_pPipeInsRead && m_pPipeInsRead->bSuccess) {
        for (;;) {
            uint32_t room = 0;
            char *target = cutter_.readTarget(&room);
            uint32_t got = 0;
            if (platform::readPipeNow(*handle, target, room, &got) != pe::kSuccess || got == 0) {
                break;
            }
            onReadCompleted(got);
            deliverReceived(); // one read's worth at a time, as the worker would
            if (life.expired() || !pipe()) {
                return; // a dispatch closed the link, or freed this socket
            }
        }
    }
    deliverReceived();
}

void IPCLocalSocketImpl::term() {
    if (!termEvent_) {
        return;
    }
    logPrintfInfo("IPCLocalSocketImpl::term()");
    stopWorker();
    termEvent_.reset();
    connectEvent_.reset();
    readEvent_.reset();
    connectedEvent_.reset();
    sendSemaphore_.reset();
    IpcNotifyWindow::destroy(m_hNotifyWnd);
    m_hNotifyWnd = nullptr;
    m_pPipeInsRead.reset();
    m_pPipeInsWrite.reset();
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        pipe_.reset();
        peerKnown_ = false;
        peer_ = {};
    }
    // What was received and not yet delivered goes with the window.
    {
        std::lock_guard<std::mutex> lock(receivedMutex_);
        received_.clear();
        deliveryPosted_ = false;
    }
    cut_.clear();
    cutter_.reset();
    queuedBytes_ = 0;
    readStalled_ = false;
    life_ = std::make_shared<int>(0);
    // Whole frames stay queued for the next connection; the rest of a frame
    // whose start went out on this one is dropped with it.
    if (tailQueued_ && !ring_.isEmpty() && ring_.readCount() == tailIndex_) {
        ring_.pop();
        logPrintfInfo("IPCLocalSocketImpl::term() dropped the rest of a frame cut by the closed link");
    }
    tailQueued_ = false;
    state_ = Unconnected;
    notify_ = nullptr;
    pipePath_.clear();
}

int IPCLocalSocketImpl::write(const char *frame, int count) {
    if (count < 0) {
        return -1;
    }
    return writeParts(frame, static_cast<uint32_t>(count), nullptr, 0);
}

int IPCLocalSocketImpl::write(std::string &&frame) {
    return writeParts(frame.data(), static_cast<uint32_t>(frame.size()), nullptr, 0);
}

int IPCLocalSocketImpl::writeFrame(const char *payload, uint32_t size) {
    if (size > kIpcMaxPayloadSize) {
        return -1;
    }
    const IpcFrameHeader header{ipcMagicValue(), size + kIpcHeaderSize, 0};
    return writeParts(reinterpret_cast<const char *>(&header), kIpcHeaderSize, payload, size);
}

int IPCLocalSocketImpl::writeParts(const char *first, uint32_t firstSize, const char *second, uint32_t secondSize) {
    const int st = state_.load();
    if (st != Connecting && st != Connected) {
        logPrintfCritical("IPCLocalSocketImpl::write, Not valid");
        return -1;
    }
    const uint32_t total = firstSize + secondSize;
    // When the ring is empty and the worker has no write outstanding, nobody
    // else is writing: the frame goes out from here, without waking the worker.
    // The worker marks its write outstanding before it pops, so a pop seen here
    // comes with its mark. Whatever does not fit now is queued as the rest of
    // the frame; a failure is left to the worker's write, which reports it.
    PipeInstance *writer = m_pPipeInsWrite.get();
    bool partial = false;
    if (st == Connected && writer && ring_.readCount() == ring_.writeCount() && !writer->bPending && writer->bSuccess &&
        total > 0) {
        tailQueued_ = false; // the ring is empty: any earlier rest is written
        const platform::PipeHandlePtr handle = pipe();
        uint32_t written = 0;
        if (handle && platform::writePipeNow(*handle, first, firstSize, second, secondSize, &written) == pe::kSuccess) {
            if (written == total) {
                return static_cast<int>(total);
            }
            // Drop the part already written from the two pieces.
            const uint32_t fromFirst = std::min(written, firstSize);
            first += fromFirst;
            firstSize -= fromFirst;
            written -= fromFirst;
            second += written;
            secondSize -= written;
            partial = fromFirst > 0 || written > 0;
        }
    }
    if (ring_.isFull()) {
        logPrintfCritical("IPCLocalSocketImpl::write, MQ is full");
        return -1;
    }
    if (partial) {
        tailQueued_ = true;
        tailIndex_ = ring_.writeCount();
    }
    ring_.push(first, firstSize, second ? second : "", secondSize);
    if (!sendSemaphore_ || !sendSemaphore_->release(1)) {
        // ERROR_TOO_MANY_POSTS: the frame stays queued and goes out with the next completed write.
        logPrintfCritical("IPCLocalSocketImpl::write() ::ReleaseSemaphore%u", 298u);
    }
    return static_cast<int>(total);
}

bool IPCLocalSocketImpl::flush(uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool woken = false;
    for (;;) {
        const int st = state_.load();
        PipeInstance *writer = m_pPipeInsWrite.get();
        if (st == Connected && writer && ring_.isEmpty() && !writer->bPending) {
            return true;
        }
        if (st != Connecting && st != Connected) {
            logPrintfInfo("IPCLocalSocketImpl::flush, the link is down with frames unsent");
            return false;
        }
        if (!woken && st == Connected && sendSemaphore_) {
            // Each queued frame woke the worker already; one more wake-up costs
            // nothing and covers a frame whose wake-up was refused.
            sendSemaphore_->release(1);
            woken = true;
        }
        if (Clock::now() >= deadline) {
            logPrintfInfo("IPCLocalSocketImpl::flush, frames still queued after %u ms", timeoutMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void IPCLocalSocketImpl::postMessage(uint32_t msg, intptr_t lParam, std::string data) {
    if (m_hNotifyWnd) {
        m_hNotifyWnd->postMessage(msg, notify_.load(), lParam, std::move(data));
    }
}

void IPCLocalSocketImpl::windowProc(uint32_t msg, void *wParam, intptr_t lParam, const std::string &data) {
    auto *notify = static_cast<IIPCLocalSocketNotify *>(wParam);
    if (!notify) {
        return;
    }
    // The notify call may close and free this socket: nothing of it is touched afterwards.
    switch (msg) {
    case WM_IPC_CONNECTED:
        notify->onConnected();
        break;
    case WM_IPC_DISCONNECTED:
        notify->onDisconnected();
        break;
    case WM_IPC_ERROR:
        notify->onError(static_cast<int>(lParam));
        break;
    case WM_IPC_RECV_DATA:
        if (data.empty()) {
            deliverReceived();
        } else {
            notify->onRecvData(data.data(), static_cast<int>(data.size()));
        }
        break;
    default:
        break;
    }
}

void IPCLocalSocketImpl::workingFunc() {
    platform::Waitable *handles[4] = {termEvent_.get(), connectEvent_.get(), sendSemaphore_.get(), readEvent_.get()};
    try {
        for (;;) {
            uint32_t error = 0;
            const uint32_t result = platform::waitForMultipleObjectsEx(handles, 4, platform::kInfinite, true, &error);
            switch (result) {
            case platform::kWaitObject0 + 0:
                platform::cancelThreadIo();
                return;
            case platform::kWaitObject0 + 1:
                doConnecting();
                break;
            case platform::kWaitObject0 + 2:
                doWriteMessage();
                break;
            case platform::kWaitObject0 + 3:
                doReadMessage();
                break;
            case platform::kWaitIoCompletion:
                if (m_pPipeInsWrite->bSuccess && !m_pPipeInsWrite->bPending) {
                    doWriteMessage();
                }
                if (m_pPipeInsRead->bSuccess && !m_pPipeInsRead->bPending) {
                    doReadMessage();
                }
                break;
            case platform::kWaitFailed:
                ipcLogWarn("IPCLocalSocketImpl::workingFunc WAIT_FAILED%u", error);
                ipcLogWarn("IPCLocalSocketImpl::workingFunc default: %u", result);
                platform::cancelThreadIo();
                return;
            default:
                ipcLogWarn("IPCLocalSocketImpl::workingFunc default: %u", result);
                platform::cancelThreadIo();
                return;
            }
        }
    } catch (const std::exception &e) {
        logPrintfCritical("IPCLocalSocketImpl::workingFunc exception: %s", e.what());
    } catch (...) {
        logPrintfCritical("IPCLocalSocketImpl::workingFunc unknown exception");
    }
    platform::cancelThreadIo();
}

void IPCLocalSocketImpl::doConnecting() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(busyRetryMs_);
    platform::PipeHandlePtr handle;
    uint32_t error = platform::openPipe(pipePath_, &handle);
    while (error == pe::kPipeBusy) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !platform::waitNamedPipe(pipePath_, static_cast<uint32_t>(left), termEvent_.get())) {
            break;
        }
        error = platform::openPipe(pipePath_, &handle);
    }
    if (error != pe::kSuccess) {
        logPrintfCritical("IPCLocalSocketImpl::doConnecting():  INVALID_HANDLE_VALUE, lastError: %u", error);
        state_ = Unconnected;
        postMessage(WM_IPC_ERROR, ServerNotFoundError);
        return;
    }
    // A socket is always in byte read mode: nothing to set on the handle.
    // The peer is identified on this very connection, before anyone hears of
    // it, so the owner's check and its first frames concern the same process.
    platform::PipePeerIdentity peer;
    const bool peerKnown = platform::getNamedPipePeerIdentity(*handle, &peer) == pe::kSuccess;
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        pipe_ = handle;
        peerKnown_ = peerKnown;
        peer_ = std::move(peer);
    }
    m_pPipeInsRead->pipe = handle;
    m_pPipeInsWrite->pipe = handle;
    m_pPipeInsRead->bSuccess = true;
    m_pPipeInsWrite->bSuccess = true;
    state_ = Connected;
    postMessage(WM_IPC_CONNECTED, 0);
    connectedEvent_->set();
    ipcLogWarn("IPCLocalSocketImpl::connectToServer(): onConnected");
}

void IPCLocalSocketImpl::deliverReceived() {
    std::vector<IpcReceived> items;
    {
        std::lock_guard<std::mutex> lock(receivedMutex_);
        items.swap(received_);
        deliveryPosted_ = false;
    }
    size_t bytes = 0;
    for (const IpcReceived &item : items) {
        bytes += item.bytes.size();
    }
    queuedBytes_ -= bytes;
    if (readStalled_.exchange(false) && readEvent_) {
        readEvent_->set(); // the worker paused reading for us: it may go on
    }
    // A notify call may close the link, or free this socket: the token tells.
    const std::weak_ptr<int> life = life_;
    for (IpcReceived &item : items) {
        IIPCLocalSocketNotify *notify = notify_.load();
        if (!notify) {
            return;
        }
        switch (item.kind) {
        case IpcReceived::Kind::Frame:
            notify->onRecvFrame(item.bytes);
            break;
        case IpcReceived::Kind::Header:
            notify->onRecvHeader();
            break;
        case IpcReceived::Kind::Raw:
            notify->onRecvData(item.bytes.data(), static_cast<int>(item.bytes.size()));
            break;
        }
        if (life.expired()) {
            return;
        }
        payloadPool_.give(std::move(item.bytes));
    }
}

bool IPCLocalSocketImpl::readRoomAvailable() {
    if (queuedBytes_.load() < kMaxQueuedBytes) {
        return true;
    }
    // Mark the pause, then look again: either the owner sees the mark and sets
    // the read event, or this sees the room; whoever clears the mark goes on.
    readStalled_ = true;
    return queuedBytes_.load() < kMaxQueuedBytes && readStalled_.exchange(false);
}

void IPCLocalSocketImpl::onReadCompleted(uint32_t bytes) {
    cutter_.commit(bytes, &cut_);
    if (cut_.empty()) {
        return;
    }
    size_t size = 0;
    for (const IpcReceived &item : cut_) {
        size += item.bytes.size();
    }
    queuedBytes_ += size;
    std::lock_guard<std::mutex> lock(receivedMutex_);
    if (received_.empty()) {
        received_.swap(cut_);
    } else {
        for (IpcReceived &item : cut_) {
            received_.push_back(std::move(item));
        }
        cut_.clear();
    }
    // One message for everything queued until the owner takes it.
    if (!deliveryPosted_) {
        deliveryPosted_ = true;
        postMessage(WM_IPC_RECV_DATA, 0);
    }
}

void IPCLocalSocketImpl::doReadMessage() {
    PipeInstance *read = m_pPipeInsRead.get();
    if (read->bPending) {
        logPrintfCritical("IPCLocalSocketImpl::doReadMessage is reading");
        return;
    }
    if (!readRoomAvailable()) {
        return; // the owner sets the read event once it has taken what is queued
    }
    read->bPending = true;
    read->overlapped = platform::Overlapped{};
    uint32_t room = 0;
    char *target = cutter_.readTarget(&room);
    uint32_t error = 0;
    if (!platform::readFileEx(read->pipe, target, room, &read->overlapped, &IPCLocalSocketImpl::completedReadRoutine,
                              &error)) {
        logPrintfCritical("IPCLocalSocketImpl::doReadMessage ReadFileEx fail %u", error);
        setError(error);
        read->bSuccess = false;
    }
}

void IPCLocalSocketImpl::completedReadRoutine(uint32_t errorCode, uint32_t bytes, platform::Overlapped *overlapped) {
    PipeInstance *instance = instanceOf(overlapped);
    IPCLocalSocketImpl *owner = instance->owner;
    if (errorCode != 0 && owner) {
        logPrintfCritical("IPCLocalSocketImpl::completedReadRoutine()%u", errorCode);
        // The completion's own error is what went wrong with this read.
        owner->setError(errorCode);
        return;
    }
    if (bytes != 0 && owner) {
        owner->onReadCompleted(bytes);
    } else {
        logPrintfCritical(
            "IPCLocalSocketImpl::Failed on GetOverlappedResult within completedReadRoutine() pThis is null");
    }
    instance->bPending = false;
}

void IPCLocalSocketImpl::doWriteMessage() {
    PipeInstance *write = m_pPipeInsWrite.get();
    if (!write->bSuccess) {
        logPrintfInfo("doWriteMessage m_pPipeInsWrite->bSuccess is FALSE");
        return;
    }
    while (!write->bPending && !ring_.isEmpty()) {
        // Marked before the pop: the owner writes directly only while the ring
        // is empty and no write is outstanding.
        write->bPending = true;
        ring_.popInto(&write->writeBuffer);
        const size_t size = write->writeBuffer.size();
        if (size == 0) {
            write->bPending = false;
            continue; // nothing to write; look at the next frame
        }
        if (size > kIpcMaxFrameSize) {
            logPrintfInfo("doWriteMessage has a big message, size = %zu", size);
            write->bPending = false;
            continue;
        }
        write->toWrite = static_cast<uint32_t>(size);
        write->written = 0;
        issueWrite(write->writeBuffer.data(), write->toWrite);
    }
}

void IPCLocalSocketImpl::issueWrite(const char *bytes, uint32_t size) {
    PipeInstance *write = m_pPipeInsWrite.get();
    write->overlapped = platform::Overlapped{};
    uint32_t error = 0;
    if (!platform::writeFileEx(write->pipe, bytes, size, &write->overlapped, &IPCLocalSocketImpl::completedWriteRoutine,
                               &error)) {
        logPrintfCritical("IPCLocalSocketImpl::doWriteMessage WriteFileEx fail, error %u", error);
        setError(error);
        write->bSuccess = false;
    }
}

void IPCLocalSocketImpl::completedWriteRoutine(uint32_t errorCode, uint32_t bytes, platform::Overlapped *overlapped) {
    PipeInstance *instance = instanceOf(overlapped);
    IPCLocalSocketImpl *owner = instance->owner;
    if (errorCode != 0) {
        logPrintfCritical("IPCLocalSocketImpl::completedWriteRoutine, %u", errorCode);
        if (owner) {
            owner->setError(errorCode);
        }
        return;
    }
    instance->written += bytes;
    if (instance->written >= instance->toWrite) {
        if (owner && instance->writeBuffer.capacity() >= IpcPayloadPool::kMinPooled) {
            // Large storage goes back for the next large frame; small storage
            // goes to a ring slot with the next pop.
            owner->ring_.recycle(std::move(instance->writeBuffer));
            instance->writeBuffer = std::string();
        }
        instance->bPending = false;
        return;
    }
    // A frame is never cut: the rest follows at once, before any other frame.
    logPrintfCritical("IPCLocalSocketImpl::completedWriteRoutine, completedWriteRoutine partial written");
    if (owner) {
        owner->issueWrite(instance->writeBuffer.data() + instance->written, instance->toWrite - instance->written);
    }
}

void IPCLocalSocketImpl::setError(uint32_t error) {
    const int st = state_.load();
    // A pipe closed because we asked for it (our own disconnect, or the peer
    // ending at our request) is the normal end of the link, not a fault.
    const bool pipeClosed = error == pe::kBrokenPipe || error == pe::kNoData || error == pe::kPipeNotConnected;
    if (pipeClosed && (peerCloseExpected_.load() || st == Closing || st == Unconnected)) {
        logPrintfInfo("IPCLocalSocketImpl::setError() %u, the link was closed on request", error);
    } else {
        logPrintfCritical("IPCLocalSocketImpl::setError() %u", error);
    }
    if (st == Connecting && error == pe::kSemTimeout) {
        error = pe::kNoData;
    }
    int code = UnknownError;
    switch (error) {
    case pe::kFileNotFound:
        code = ServerNotFoundError;
        break;
    case pe::kAccessDenied:
        code = AccessDeniedError;
        break;
    case pe::kBrokenPipe:
    case pe::kNoData:
    case pe::kPipeNotConnected:
        code = PipeClosedError;
        break;
    case pe::kNotEnoughMemory:
    case pe::kInvalidUserBuffer:
        logPrintfCritical("IPCLocalSocketImpl::setError() on ReadFileEx/WriteFileEx%u", error);
        break;
    default:
        break;
    }
    if (state_.exchange(Unconnected) != Unconnected) {
        postMessage(WM_IPC_DISCONNECTED, 0);
        connectedEvent_->reset();
    }
    postMessage(WM_IPC_ERROR, code);
}
