#include "stand_in_service.h"

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

#include "base/tsan_annotations.h"
#include "ipc/ipc_frame.h"
#include "ipc/ipc_server.h"
#include "platform/processes.h"
#include "platform/service_control.h"
#include "platform/sysroot.h"

namespace {

std::string compact(const QJsonObject &o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// An element that is not a JSON object is not skipped: it goes out as an empty object.
std::vector<clip_wire::Outgoing> compactAll(const QJsonArray &messages) {
    std::vector<clip_wire::Outgoing> out;
    for (const QJsonValue &v : messages) {
        out.emplace_back(compact(v.toObject()));
    }
    return out;
}

// Whole frames queued ahead of the pipe's writer for one client: enough that
// the writer never waits for the next while the program reads, few enough
// that a format of hundreds of blocks is never all made at once.
constexpr uint32_t kFramesAhead = 16;

// cmd is inserted last and so replaces any cmd already among the fields.
QJsonObject message(int cmd, QJsonObject fields = {}) {
    fields.insert("cmd", cmd);
    return fields;
}

// The identity the stand-in reports for this machine.
const char kDeviceId[] = "123456789";
const char kVerifyCode[] = "a1b2c3";

QJsonObject loginResult(int loginType) {
    return message(3, {{"loginType", loginType},
                       {"loginResultCategory", 0},
                       {"isLoginSuccess", true},
                       {"isDeviceInited", true},
                       {"token", "stand-in-token"},
                       {"userId", ""},
                       {"guestToken", "stand-in-guest-token"},
                       {"guestId", "guest-1"},
                       {"nickName", ""},
                       {"clientId", "client-1"},
                       {"deviceId", kDeviceId},
                       {"errorMsg", ""},
                       {"serverVersion", "1.0.0"},
                       {"errorCode", 0},
                       {"memberExpiredTime", 0}});
}

QJsonObject remoteAssistCode() {
    return message(12, {{"refresh_type", 2},
                        {"enable_remote_assist", true},
                        {"code", kVerifyCode},
                        {"remote_device_id", kDeviceId},
                        {"modify_type", 31},
                        {"operation", 0},
                        {"verify_type", 0},
                        {"connect_type", 0},
                        {"customize_code", ""}});
}

// Reads the script's "framing" entry; false with a message on stderr when it is malformed.
bool parseFraming(const QJsonValue &value, StandInFraming *out) {
    // Without the entry, out keeps the framing it came with.
    if (value.isUndefined() || value.isNull()) {
        return true;
    }
    if (!value.isObject()) {
        std::fprintf(stderr, "QuillonLiteService: framing is not an object\n");
        return false;
    }
    const QJsonObject o = value.toObject();
    const QString mode = o.value("mode").toString("whole");
    if (mode == "whole") {
        out->mode = StandInFraming::Mode::Whole;
    } else if (mode == "coalesced") {
        out->mode = StandInFraming::Mode::Coalesced;
    } else if (mode == "split") {
        out->mode = StandInFraming::Mode::Split;
    } else {
        std::fprintf(stderr, "QuillonLiteService: unknown framing mode \"%s\"\n", mode.toUtf8().constData());
        return false;
    }
    // toInt also falls back to the current value when the script gives a string or a fraction such
    // as 1.5, so those are not reported as errors.
    const int piece = o.value("piece_bytes").toInt(static_cast<int>(out->pieceBytes));
    const int pause = o.value("pause_ms").toInt(static_cast<int>(out->pauseMs));
    // A piece needs at least 1 byte because queuePieces advances by this value and would never get
    // to the end of a frame with 0.
    if (piece < 1 || static_cast<uint32_t>(piece) > kIpcMaxFrameSize || pause < 0 || pause > 10000) {
        std::fprintf(stderr, "QuillonLiteService: framing wants piece_bytes 1..%u and pause_ms 0..10000\n",
                     kIpcMaxFrameSize);
        return false;
    }
    out->pieceBytes = static_cast<uint32_t>(piece);
    out->pauseMs = static_cast<uint32_t>(pause);
    return true;
}

} // namespace

// Neither timer runs yet: queuePieces and writeWaiting start them when something is left to send.
// The timer itself is the context of its connection, so the callback cannot outlive it.
StandInService::StandInService(StandInOptions options) : options_(std::move(options)) {
    QObject::connect(&pieceTimer_, &QTimer::timeout, &pieceTimer_, [this] { writeNextPieces(); });
    QObject::connect(&waitingTimer_, &QTimer::timeout, &waitingTimer_, [this] { writeAllWaiting(); });
}

StandInService::~StandInService() {
    stopServerProcess();
    // The handler's callback and the server dispatch both refer to this object, so both are
    // released while its members still exist.
    control_.reset();
    IPCApi::instance().unregisterServerDispatch();
    IPCApi::instance().reset();
}

bool StandInService::start() {
    if (!options_.script.empty()) {
        QFile file(QString::fromStdString(options_.script.string()));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "QuillonLiteService: cannot read the script %s\n", options_.script.c_str());
            return false;
        }
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            std::fprintf(stderr, "QuillonLiteService: the script is not a JSON object\n");
            return false;
        }
        const QJsonObject replies = doc.object().value("replies").toObject();
        // Keys are command numbers written as text, such as "12". An entry replaces the built-in
        // replies of its command, so an empty array silences it.
        for (auto it = replies.begin(); it != replies.end(); ++it) {
            bool ok = false;
            const int cmd = it.key().toInt(&ok);
            if (!ok || !it.value().isArray()) {
                std::fprintf(stderr, "QuillonLiteService: bad reply entry \"%s\"\n", it.key().toUtf8().constData());
                return false;
            }
            scriptedReplies_[cmd] = it.value().toArray();
        }
        // A missing key gives an empty array: nothing is sent on connect, and pushNext finds no
        // push.
        onConnect_ = doc.object().value("on_connect").toArray();
        pushes_ = doc.object().value("pushes").toArray();
        if (!parseFraming(doc.object().value("framing"), &framing_)) {
            return false;
        }
        if (doc.object().contains("clipboard_peer")) {
            std::string error;
            clipboardPeer_ = ClipboardPeer::fromScript(doc.object().value("clipboard_peer").toObject(), &error);
            if (!clipboardPeer_) {
                std::fprintf(stderr, "QuillonLiteService: %s\n", error.c_str());
                return false;
            }
        }
    }
    if (!options_.record.empty()) {
        // Opened for appending, so a restarted service continues the record instead of clearing
        // it.
        recordFile_.open(options_.record, std::ios::app);
        if (!recordFile_) {
            std::fprintf(stderr, "QuillonLiteService: cannot write the record %s\n", options_.record.c_str());
            return false;
        }
    }
    uint32_t error = 0;
    {
        // A control code may come in on another thread before control_ is assigned. onControl
        // takes the same mutex before it uses control_, so an early stop waits here until the
        // pointer is set.
        std::lock_guard<std::mutex> lock(controlMutex_);
        control_ = platform::ServiceControlHandler::open(
            kServiceName, [this](uint32_t code) { return onControl(code); }, &error);
    }
    if (!control_) {
        std::fprintf(stderr, "QuillonLiteService: control handler failed, error %u\n", error);
        return false;
    }
    IPCApi::instance().registerServerDispatch(this);
    // Even a delay of 0 goes through the event loop, so start() has returned and the dispatch is
    // registered before the pipe is created.
    QTimer::singleShot(static_cast<int>(options_.readyDelayMs), qApp, [this] { startServer(); });
    return true;
}

void StandInService::startServer() {
    // A start code while the pipe is up acts as a restart: the old server and its clients go
    // first.
    if (serving_) {
        stopServer();
    }
    // Every start builds a new server object (a stop frees the old one with its
    // clients), so the client check is set on each: without it a restarted pipe
    // would check the signature of the unsigned program and refuse it.
    // The program's binaries are not signed in this build: clients are checked
    // only when asked for.
    const bool verify = options_.verifyClients;
    // The query answers the opposite of verify, since true here means that clients are not
    // checked. It is set before createServer so that it is in place when the first client
    // connects.
    IPCApi::instance().serverObject()->setTestEnvironmentQuery([verify] { return !verify; });
    IPCApi::instance().createServer(kPipeName, kReadyMutex);
    serving_ = true;
    std::printf("ready\n");
    // Flushed because stdout is buffered when it is not a terminal, and whoever waits for this
    // line would not see it in time.
    std::fflush(stdout);
}

// What is still queued for clients is thrown away, not sent. Both timers stop first, so no timeout
// comes back to queues that are being cleared.
void StandInService::stopServer() {
    pieceTimer_.stop();
    pieces_.clear();
    waitingTimer_.stop();
    waiting_.clear();
    clients_.clear();
    // A stop that follows a client's last request on another channel may come
    // before the reader got to it: read what was sent, then drop the clients.
    IPCServerObject *server = IPCApi::instance().serverObject();
    server->close();
    // Requests read here can still lead to replies. In whole mode these are dropped, because
    // clients_ is already empty and writeWaiting finds nobody to write to.
    server->readRemainingFromClients();
    // Frees the server object, so the server pointer must not be used after this line.
    IPCApi::instance().reset();
    serving_ = false;
}

// Success means that the code was accepted, not that its work is done: the work is queued and runs
// later in the event loop.
uint32_t StandInService::onControl(uint32_t code) {
    // Written before the switch, so that codes answered with kCallNotImplemented are in the record
    // too.
    record({{"control", static_cast<int>(code)}});
    switch (code) {
    case kStopServer:
        QMetaObject::invokeMethod(qApp, base::tsanHandOff([this] {
                                      stopServer();
                                      stopServerProcess();
                                  }),
                                  Qt::QueuedConnection);
        return platform::service_error::kSuccess;
    case kStartServer:
        QMetaObject::invokeMethod(qApp, base::tsanHandOff([this] {
                                      startServer();
                                      startServerProcess();
                                  }),
                                  Qt::QueuedConnection);
        return platform::service_error::kSuccess;
    case kPushNext:
        QMetaObject::invokeMethod(qApp, base::tsanHandOff([this] { pushNext(); }), Qt::QueuedConnection);
        return platform::service_error::kSuccess;
    case kStopSelf:
    case platform::kServiceControlStop: {
        std::lock_guard<std::mutex> lock(controlMutex_);
        // The pending stop is reported before the exit is queued, so the state is already set when
        // the event loop ends.
        control_->setState(platform::ServiceState::StopPending);
        QMetaObject::invokeMethod(qApp, base::tsanHandOff([] { QCoreApplication::exit(0); }), Qt::QueuedConnection);
        return platform::service_error::kSuccess;
    }
    default:
        return platform::service_error::kCallNotImplemented;
    }
}

void StandInService::pushNext() {
    if (nextPush_ >= pushes_.size()) {
        std::fprintf(stderr, "QuillonLiteService: no push left in the script\n");
        return;
    }
    // The position moves on before the push is built: one that fails below is used up, and the
    // next code continues with the one after it.
    const int index = nextPush_++;
    const QJsonObject push = pushes_.at(index).toObject();
    clip_wire::Payload payload;
    // Such a push is not sent as written. The peer changes its own offer and returns the payload
    // that announces it, so later requests are answered from the new state.
    if (push.contains("clipboard_offer")) {
        std::string error;
        std::optional<clip_wire::Payload> offer =
            clipboardPeer_ ? clipboardPeer_->changeOffer(push, &error) : std::nullopt;
        if (!offer) {
            std::fprintf(stderr, "QuillonLiteService: push %d: %s\n", index,
                         clipboardPeer_ ? error.c_str() : "no clipboard_peer in the script");
            return;
        }
        payload = std::move(*offer);
    } else {
        payload = compact(push);
    }
    // Written even when no client is connected. A push that could not be built has returned above
    // and leaves no line.
    record({{"pushed", index}});
    for (const std::string &uuid : clients_) {
        std::vector<clip_wire::Outgoing> messages;
        // Copied rather than moved, since the next client in the loop needs the same payload.
        messages.emplace_back(payload);
        sendAll(uuid, std::move(messages));
    }
}

void StandInService::startServerProcess() {
    // A restart: the old server goes first.
    stopServerProcess();
    const std::filesystem::path program = platform::executableFolder() / "QuillonServer";
    uint32_t error = 0;
    serverProcess_ = platform::processApi().spawn({program.string()}, {}, &error);
    // A failed start is only reported. The service carries on, and stopServerProcess does nothing
    // while the pointer is null.
    if (!serverProcess_) {
        std::fprintf(stderr, "QuillonLiteService: cannot start %s, error %u\n", program.c_str(), error);
    }
}

void StandInService::stopServerProcess() {
    if (!serverProcess_) {
        return;
    }
    serverProcess_->terminate(0);
    int exitCode = 0;
    // Blocks the event loop, hence the cap of 2000 ms. The handle is released afterwards whether
    // or not the process ended in that time.
    serverProcess_->wait(std::chrono::milliseconds(2000), exitCode);
    serverProcess_.reset();
}

void StandInService::record(const QJsonObject &line) {
    // onControl may record on a different thread from the event loop, and the lock keeps their
    // lines from mixing. The flush lets a reader see each line as soon as it is written.
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (recordFile_.is_open()) {
        recordFile_ << compact(line) << '\n';
        recordFile_.flush();
    }
}

void StandInService::onClientConnected(const std::string &uuid) {
    // Has to come before sendAll, because writeWaiting discards the queue of a client that is not
    // in clients_.
    clients_.insert(uuid);
    std::vector<clip_wire::Outgoing> pushes = compactAll(onConnect_);
    // The peer's opening messages go behind the scripted ones, in the same batch.
    if (clipboardPeer_) {
        for (clip_wire::Payload &push : clipboardPeer_->onConnect()) {
            pushes.emplace_back(std::move(push));
        }
    }
    sendAll(uuid, std::move(pushes));
}

// Failed writes lead here from inside writeNextPieces and writeWaiting, which is why both look
// their entry up again after a send.
void StandInService::onClientDisconnected(const std::string &uuid) {
    clients_.erase(uuid);
    pieces_.erase(uuid);
    waiting_.erase(uuid);
}

void StandInService::onRecvData(const std::string &uuid, const std::string &payload) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(payload), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        // Text that is not a JSON object is kept in the record as it came and gets no reply.
        record({{"malformed", QString::fromStdString(payload)}});
        return;
    }
    const QJsonObject command = doc.object();
    record(command);
    // A command without a whole number as cmd becomes -1, which none of the built-in cases
    // matches.
    const int cmd = command.value("cmd").toInt(-1);
    std::vector<clip_wire::Outgoing> replies;
    auto scripted = scriptedReplies_.find(cmd);
    // The peer comes before the script here: a scripted entry for 17 only takes effect when there
    // is no clipboard_peer.
    if (cmd == 17 && clipboardPeer_) {
        std::vector<QJsonObject> records;
        replies = clipboardPeer_->onProgramMessage(command, &records);
        for (const QJsonObject &line : records) {
            record(line);
        }
    } else if (scripted != scriptedReplies_.end()) {
        replies = compactAll(scripted->second);
    } else {
        for (const QJsonObject &reply : builtInReplies(cmd, command)) {
            replies.emplace_back(compact(reply));
        }
    }
    sendAll(uuid, std::move(replies));
}

std::vector<QJsonObject> StandInService::builtInReplies(int cmd, const QJsonObject &command) {
    switch (cmd) {
    case 1: // logins: the service logs in and reports the result
    case 2:
    case 3:
    case 4:
    case 6:
        return {loginResult(cmd == 1 || cmd == 2 ? 1 : 2)};
    case 5: // automatic login: the guest login of this machine
        return {loginResult(7), remoteAssistCode()};
    case 7:
        return {message(2, {{"isDeviceInited", true}, {"clientId", "client-1"}, {"deviceId", kDeviceId}})};
    case 8:
        return {message(4)};
    case 9:
        return {message(8)};
    case 12:
        return {message(6, {{"state", 1}, {"errorCode", 0}})};
    case 25:
        return {message(23, {{"is_controlled", false}})};
    case 30: // the program's session is known: report the signalling state
        return {message(6, {{"state", 1}, {"errorCode", 0}})};
    case 41:
        // Remembered so that a later command 42 reports what the last 41 set. A 41 without the
        // field counts as true.
        controllable_ = command.value("controllable").toBool(true);
        return {message(41, {{"controllable", controllable_}, {"code", 0}, {"msg", ""}, {"request_type", 1}})};
    case 42:
        return {message(41, {{"controllable", controllable_}, {"code", 0}, {"msg", ""}, {"request_type", 0}})};
    default:
        return {};
    }
}

void StandInService::sendAll(const std::string &uuid, std::vector<clip_wire::Outgoing> messages) {
    if (framing_.mode == StandInFraming::Mode::Whole) {
        // Behind what the client still waits for: nothing may overtake it.
        std::deque<clip_wire::Outgoing> &queue = waiting_[uuid];
        for (clip_wire::Outgoing &m : messages) {
            // A run of no blocks is done from the start. If it were queued, writeWaiting would
            // call take() on it with nothing to give.
            if (!m.done()) {
                queue.push_back(std::move(m));
            }
        }
        writeWaiting(uuid);
        return;
    }
    // Unlike whole mode, these modes make every message right away, so a long run of blocks is in
    // memory as frames all at once.
    std::vector<std::string> frames;
    for (clip_wire::Outgoing &m : messages) {
        while (!m.done()) {
            const std::string payload = m.take();
            std::string frame;
            if (!encodeIpcFrame(payload.data(), static_cast<uint32_t>(payload.size()), &frame)) {
                // Only the oversized message is left out; those behind it still go.
                std::fprintf(stderr, "QuillonLiteService: a message of %zu bytes is too large for a frame\n",
                             payload.size());
                continue;
            }
            frames.push_back(std::move(frame));
        }
    }
    if (framing_.mode == StandInFraming::Mode::Split) {
        // Behind the pieces still on their way: nothing may overtake them.
        queuePieces(uuid, frames);
    } else {
        sendCoalesced(uuid, frames);
    }
}

void StandInService::sendCoalesced(const std::string &uuid, const std::vector<std::string> &frames) {
    // As many whole frames as one write may carry go out together.
    IPCServerObject *server = IPCApi::instance().serverObject();
    std::string batch;
    for (const std::string &frame : frames) {
        // Tested before the frame is added, so frames are joined only up to the limit. If it were
        // 100, frames of 60, 30 and 20 would go out as 90 and 20.
        if (!batch.empty() && batch.size() + frame.size() > kIpcMaxFrameSize) {
            server->sendRawToClient(uuid, batch);
            batch.clear();
        }
        batch += frame;
    }
    if (!batch.empty()) {
        server->sendRawToClient(uuid, batch);
    }
}

void StandInService::queuePieces(const std::string &uuid, const std::vector<std::string> &frames) {
    // Keeps empty queues out of pieces_: writeNextPieces calls front() on each entry without
    // checking.
    if (frames.empty()) {
        return;
    }
    std::deque<std::string> &queue = pieces_[uuid];
    for (const std::string &frame : frames) {
        // Each frame is cut on its own, so a piece never spans two: 10 bytes with pieceBytes at 4
        // give 4, 4 and 2.
        for (size_t at = 0; at < frame.size(); at += framing_.pieceBytes) {
            queue.push_back(frame.substr(at, framing_.pieceBytes));
        }
    }
    // The first piece goes out at once and the others one per timeout. While the timer runs, new
    // pieces just wait their turn.
    if (!pieceTimer_.isActive()) {
        writeNextPieces();
        // Started after the write, which stops the timer when it leaves nothing. In that case the
        // next timeout finds pieces_ empty and stops it again.
        pieceTimer_.start(static_cast<int>(framing_.pauseMs));
    }
}

void StandInService::writeNextPieces() {
    IPCServerObject *server = IPCApi::instance().serverObject();
    // A failed write closes its client, which drops that client's entry here:
    // walk a copy of the uuids and look each one up again.
    std::vector<std::string> uuids;
    for (const auto &entry : pieces_) {
        uuids.push_back(entry.first);
    }
    for (const std::string &uuid : uuids) {
        auto it = pieces_.find(uuid);
        if (it == pieces_.end()) {
            continue;
        }
        // The piece is moved out, and an emptied entry erased, before the write, because a failed
        // write can drop the entry and leave the iterator invalid.
        const std::string piece = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
            pieces_.erase(it);
        }
        if (!server->sendRawToClient(uuid, piece)) {
            pieces_.erase(uuid); // the client is gone: so are its pieces
        }
    }
    if (pieces_.empty()) {
        pieceTimer_.stop();
    }
}

void StandInService::writeWaiting(const std::string &uuid) {
    IPCServerObject *server = IPCApi::instance().serverObject();
    auto it = waiting_.find(uuid);
    if (it != waiting_.end() && clients_.count(uuid) == 0) {
        waiting_.erase(it); // nobody to write to
        it = waiting_.end();
    }
    // Tops the client's queue up and leaves the rest unmade. With 14 frames queued and none taken
    // meanwhile, two more are made and the loop ends at 16.
    while (it != waiting_.end() && !it->second.empty() && server->queuedToClient(uuid) < kFramesAhead) {
        clip_wire::Outgoing &front = it->second.front();
        const std::string payload = front.take();
        // Popped before the send, which can erase the whole queue: neither front nor the iterator
        // may be used after it, so the entry is looked up afresh.
        if (front.done()) {
            it->second.pop_front();
        }
        // A failed write closes the client, which drops its entry here.
        IPCApi::instance().send2Client(uuid, payload);
        it = waiting_.find(uuid);
    }
    // Drained entries are removed so that an empty map means no client is waiting, which is what
    // the timer is switched on.
    if (it != waiting_.end() && it->second.empty()) {
        waiting_.erase(it);
    }
    if (waiting_.empty()) {
        waitingTimer_.stop();
    } else if (!waitingTimer_.isActive()) {
        // The writer takes the queued frames on its own thread: looked at again shortly.
        waitingTimer_.start(1);
    }
}

void StandInService::writeAllWaiting() {
    // The uuids are copied first because writeWaiting erases from waiting_, which would upset a
    // loop over the map itself.
    std::vector<std::string> uuids;
    for (const auto &entry : waiting_) {
        uuids.push_back(entry.first);
    }
    for (const std::string &uuid : uuids) {
        writeWaiting(uuid);
    }
    // Covers the case where the last waiting client disconnected between two timeouts: the loop
    // above then has no uuid, and writeWaiting never gets to stop the timer.
    if (waiting_.empty()) {
        waitingTimer_.stop();
    }
}
