/*
 * Relays byte streams between tunnel frames from the program and TCP connections to targets. A SYN
 * that passes its checks adds a stream to the table and starts a worker, which connects, answers
 * and then loops in poll until one side ends. DATA is sent from the caller's thread while the
 * target's queue is empty and is otherwise queued for the worker to flush. A FIN from the program
 * takes the stream out of the table, and forget tells the worker whether it still owes one. mutex_
 * guards the tables and each stream's fd, outMutex the queue; where both are held, mutex_ is taken
 * first.
 */
#include "standins/streamer/peer/port_mapping_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "biz_common/port_mapping/port_mapping_frame_wire.h"
#include "standins/streamer/peer_wire.h"

namespace streamer_peer {

using Frame = zq_pb::PortMappingFrame;
using port_mapping::FrameView;

std::optional<SynAnswer> parseSynAnswer(const std::string &name) {
    if (name == "connect") {
        return SynAnswer::Connect;
    }
    if (name == "refuse") {
        return SynAnswer::Refuse;
    }
    if (name == "not_json") {
        return SynAnswer::NotJson;
    }
    if (name == "silent") {
        return SynAnswer::Silent;
    }
    return std::nullopt;
}

// Shared by the table, its worker and, for the length of a call, onData; the descriptors are
// closed when the last of them lets go. The queue, its two counters and finAfterFlush are used
// under outMutex.
struct PortMappingServer::Stream {
    Key key;
    // Set once the target is connected (under the server's lock); closed with
    // the stream, so that no thread holding the stream writes to a reused number.
    int fd = -1;
    // The program ended the stream, or the server is going.
    std::atomic<bool> closed{false};
    // The program's bytes the target's socket has not taken yet, oldest
    // first; the stream's thread writes them as the target reads.
    std::mutex outMutex;
    std::deque<std::string> out;
    size_t outBytes = 0;
    // How much of the front string is already sent; back to 0 when it is popped.
    size_t frontOffset = 0;
    // The program ended the stream while bytes still waited: they go first,
    // then the target's connection is shut.
    bool finAfterFlush = false;
    // The target took some of what waits.
    std::condition_variable drained;
    // Wakes the stream's thread when bytes start to wait.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    explicit Stream(Key k) : key(k) {}
    ~Stream() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }
    // Several calls before the thread reads the counter merge into one wake-up. Callers change the
    // queue or finAfterFlush first, so the thread finds the change when it looks.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
};

namespace {

// How long a full queue holds the room back for a target that reads slowly
// (the program's bytes then wait in the link, as a blocking write would hold
// them) before the target counts as not reading and its stream is ended.
constexpr auto kSlowTargetWait = std::chrono::seconds(3);

constexpr const char *kAccepted = R"({"ok":true,"version":1})";
constexpr const char *kRefused = R"({"ok":false})";

struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Numeric addresses only: the device never waits for a name lookup here.
std::optional<Target> numericTarget(const std::string &host, uint16_t port) {
    Target t;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&t.address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        t.length = sizeof(sockaddr_in);
        return t;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&t.address);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        t.length = sizeof(sockaddr_in6);
        return t;
    }
    return std::nullopt;
}

} // namespace

PortMappingServer::PortMappingServer(FrameSink toProgram, NoteSink notes, std::chrono::milliseconds connectTimeout)
    : toProgram_(std::move(toProgram)), notes_(std::move(notes)), connectTimeout_(connectTimeout) {}

PortMappingServer::~PortMappingServer() {
    // Set before the lock is taken, so that a SYN which gets the lock after the swap sees it and
    // starts no thread that nobody would join.
    stopping_ = true;
    std::map<Key, std::shared_ptr<Stream>> streams;
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying the table makes forget return false for the workers, so they send no FIN or
        // refusal on their way out.
        streams.swap(streams_);
        workers.swap(workers_);
        for (auto &entry : streams) {
            entry.second->closed = true;
            if (entry.second->fd >= 0) {
                ::shutdown(entry.second->fd, SHUT_RDWR);
            }
            // closed is set before this lock is taken: onData either sees it when it tests its
            // condition or is already waiting and gets the notification.
            std::lock_guard<std::mutex> out(entry.second->outMutex);
            entry.second->drained.notify_all();
        }
    }
    // Joined after mutex_ is released, because a worker still needs it in forget before it can
    // finish.
    for (Worker &w : workers) {
        w.thread.join();
    }
}

void PortMappingServer::onFrame(const FrameView &frame, SynAnswer answer) {
    if (frame.stream_id == 0) {
        note("dropped", "stream id 0", frame);
        return;
    }
    switch (frame.type) {
    case Frame::SYN:
        onSyn(frame, answer);
        return;
    case Frame::DATA:
        onData(frame);
        return;
    case Frame::FIN:
        onFin(frame);
        return;
    default:
        // SYN_ACK and DATA_ACK go from the device to the program only.
        note("dropped", "unexpected frame type " + std::to_string(frame.type), frame);
        return;
    }
}

// The body is checked before the script's answer is looked at, so a bad one is refused even when
// the script says Silent. Only Connect touches the table.
void PortMappingServer::onSyn(const FrameView &frame, SynAnswer answer) {
    const Key key{frame.rule_id, frame.stream_id};
    std::string error;
    std::optional<nlohmann::json> body;
    if (frame.payload.size() > kMaxSynBytes) {
        error = "SYN body of " + std::to_string(frame.payload.size()) + " bytes";
    } else if (!(body = streamer_peer_wire::parseObject(frame.payload, error))) {
        error = "SYN body: " + error;
    }
    std::string host;
    // Assigned inside the port check below once the value is known to be an integer. 1 and 65535
    // pass, 0 and 65536 are refused, so the later cast to uint16_t loses nothing.
    int64_t port = 0;
    if (body) {
        const auto h = body->find("target_host");
        const auto p = body->find("target_port");
        // Port 1 is a filler: only the form of the host is tested here.
        if (h == body->end() || !h->is_string() || !numericTarget(h->get<std::string>(), 1)) {
            error = "SYN target_host is not a numeric address";
        } else if (p == body->end() || !p->is_number_integer() || (port = p->get<int64_t>()) < 1 || port > 65535) {
            error = "SYN target_port is not a port";
        } else {
            host = h->get<std::string>();
        }
    }
    if (!error.empty()) {
        note("refused", error, frame);
        this->answer(key, kRefused);
        return;
    }
    switch (answer) {
    case SynAnswer::Refuse:
        this->answer(key, kRefused);
        return;
    case SynAnswer::NotJson:
        this->answer(key, "not json");
        return;
    case SynAnswer::Silent:
        return;
    case SynAnswer::Connect:
        break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        if (streams_.count(key) == 0) {
            // Ended workers are joined here, when the next stream opens, so finished threads do
            // not pile up while the server runs.
            reapLocked();
            auto stream = std::make_shared<Stream>(key);
            streams_[key] = stream;
            // Held by pointer, since the thread sets it while its Worker may be moved about inside
            // the vector.
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The payload is the caller's: the thread keeps the frame's values.
            const FrameView syn{frame.rule_id, frame.stream_id, frame.type, {}};
            std::thread thread([this, stream, syn, host, port, done] {
                serveStream(stream, syn, host, static_cast<uint16_t>(port));
                *done = true;
            });
            workers_.push_back(Worker{std::move(thread), done});
            return;
        }
    }
    note("dropped", "SYN for a stream already open", frame);
}

void PortMappingServer::onData(const FrameView &frame) {
    const size_t size = frame.payload.size();
    if (size == 0 || size > kMaxDataBytes) {
        note("dropped", "DATA of " + std::to_string(size) + " bytes", frame);
        return;
    }
    std::shared_ptr<Stream> stream;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find({frame.rule_id, frame.stream_id});
        if (it != streams_.end() && it->second->fd >= 0) {
            stream = it->second;
            // Usable after the lock is released: the shared pointer keeps the descriptor open
            // through this call.
            fd = stream->fd;
        }
    }
    if (!stream) {
        // Also a stream still connecting: the program sends DATA only once it is accepted.
        note("dropped", "DATA for unknown stream", frame);
        return;
    }
    std::string_view rest = frame.payload;
    bool overLimit = false;
    {
        std::unique_lock<std::mutex> lock(stream->outMutex);
        // Sent directly only when nothing waits, or these bytes would overtake the queued ones.
        // Holding outMutex keeps the worker's flush from cutting in.
        if (stream->out.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The stream's thread sees the end and sends the FIN.
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            // With 100000 bytes in the frame and 60000 taken by the socket, 40000 go on to the
            // queue. When the socket was full, n is -1 and the whole payload does.
            rest.remove_prefix(n > 0 ? static_cast<size_t>(n) : 0);
        }
        if (rest.empty()) {
            return;
        }
        // Sixteen full frames of 512 KiB make exactly 8 MiB and fit; one more byte has to wait.
        // closed counts as fitting, so that the wait ends early when the stream is going.
        const auto fits = [&] { return stream->closed || stream->outBytes + rest.size() <= kMaxQueuedBytes; };
        if (!fits()) {
            stream->drained.wait_for(lock, kSlowTargetWait, fits);
        }
        if (stream->closed) {
            return;
        }
        if (!fits()) {
            overLimit = true;
            ::shutdown(fd, SHUT_RDWR);
        } else {
            stream->out.emplace_back(rest);
            stream->outBytes += rest.size();
            stream->wake();
        }
    }
    if (overLimit) {
        note("dropped", "the target reads too slowly: over " + std::to_string(kMaxQueuedBytes) + " bytes wait for it",
             frame);
    }
}

// Called by serveStream when poll reports room in the socket. It holds outMutex throughout, so
// that onData cannot send in between.
bool PortMappingServer::flushToTarget(Stream &stream, int fd) {
    std::lock_guard<std::mutex> lock(stream.outMutex);
    while (!stream.out.empty()) {
        const std::string &front = stream.out.front();
        const size_t left = front.size() - stream.frontOffset;
        const ssize_t n = ::send(fd, front.data() + stream.frontOffset, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        stream.outBytes -= static_cast<size_t>(n);
        // A short write: of a 100-byte front with 30 taken, frontOffset becomes 30 and the next
        // call sends the other 70.
        if (static_cast<size_t>(n) < left) {
            stream.frontOffset += static_cast<size_t>(n);
            stream.drained.notify_all();
            return true;
        }
        stream.out.pop_front();
        stream.frontOffset = 0;
        stream.drained.notify_all();
    }
    if (stream.finAfterFlush) {
        ::shutdown(fd, SHUT_RDWR);
    }
    return true;
}

void PortMappingServer::onFin(const FrameView &frame) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find({frame.rule_id, frame.stream_id});
        if (it != streams_.end()) {
            // Once it is out of the table, a later SYN may open the same key again, and the
            // worker's forget returns false, so no FIN is sent back.
            stream = std::move(it->second);
            streams_.erase(it);
            stream->closed = true;
            std::lock_guard<std::mutex> out(stream->outMutex);
            // outMutex settles who shuts the connection: either the queue is already empty and it
            // happens here, or flushToTarget finds finAfterFlush set after the last byte.
            if (stream->out.empty()) {
                if (stream->fd >= 0) {
                    ::shutdown(stream->fd, SHUT_RDWR);
                }
            } else {
                // The program's last bytes still reach the target.
                stream->finAfterFlush = true;
                stream->wake();
            }
        }
    }
    if (!stream) {
        note("dropped", "FIN for unknown stream", frame);
    }
}

int PortMappingServer::connectTarget(const std::string &host, uint16_t port, const Stream &stream, std::string &error) {
    const std::optional<Target> target = numericTarget(host, port);
    if (!target) {
        error = "not a numeric address";
        return -1;
    }
    const int fd = ::socket(target->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&target->address), target->length);
    if (result != 0 && errno == EINPROGRESS) {
        // Waited in slices, so that a server being destroyed is not held up.
        const auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, 50);
            if (ready > 0) {
                // Being ready only says that the attempt is over. SO_ERROR tells how, for example
                // ECONNREFUSED, and copying it to errno lets the shared failure path below
                // describe it.
                int soError = 0;
                socklen_t length = sizeof soError;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
                result = soError == 0 ? 0 : -1;
                errno = soError;
                break;
            }
            // With 50 ms slices, a stop or a FIN from the program is noticed about that soon.
            // result is still -1 here, so the failure path runs.
            if (stopping_ || stream.closed || std::chrono::steady_clock::now() >= deadline) {
                errno = ETIMEDOUT;
                break;
            }
        }
    }
    if (result != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Non-blocking from here on too: neither the room's thread nor the
    // stream's waits for the target.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void PortMappingServer::serveStream(const std::shared_ptr<Stream> &stream, const FrameView &syn, std::string host,
                                    uint16_t port) {
    std::string error;
    int fd = connectTarget(host, port, *stream, error);
    if (fd >= 0) {
        // Testing closed and publishing fd under one lock leaves no gap: a FIN or the destructor
        // either finds the descriptor and shuts it down, or has set closed before this test.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || stream->closed) {
            ::close(fd);
            fd = -1;
            error = "the stream ended while connecting";
        } else {
            stream->fd = fd;
        }
    }
    if (fd < 0) {
        if (forget(stream) && !stopping_) {
            note("refused", "connect to " + host + ":" + std::to_string(port) + " failed: " + error, syn);
            answer(stream->key, kRefused);
        }
        return;
    }
    // fd is already published, so DATA sent in reply is not dropped as unknown. No target byte has
    // been read yet, so the SYN_ACK precedes the first DATA.
    answer(stream->key, kAccepted);
    std::vector<char> buffer(kMaxDataBytes);
    for (;;) {
        bool waiting = false;
        bool finishing = false;
        {
            // A snapshot for this round; bytes queued after it also write to wakeFd, which ends
            // the poll below.
            std::lock_guard<std::mutex> lock(stream->outMutex);
            waiting = !stream->out.empty();
            finishing = stream->finAfterFlush;
        }
        // A stream the program ended is not read: its bytes would go nowhere.
        const short events = static_cast<short>((finishing ? 0 : POLLIN) | (waiting ? POLLOUT : 0));
        // Even with events at 0, poll reports POLLERR and POLLHUP, which is how a finishing stream
        // learns that its connection is shut.
        pollfd fds[2] = {{fd, events, 0}, {stream->wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Reading sets the counter back to 0; otherwise poll would keep returning at once.
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(stream->wakeFd, &count, sizeof count);
        }
        if ((fds[0].revents & POLLOUT) && !flushToTarget(*stream, fd)) {
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            continue;
        }
        if (finishing && (fds[0].revents & (POLLERR | POLLHUP))) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // 0 is the target's orderly end, a negative value a broken connection; both lead to the
        // same FIN.
        if (n <= 0) {
            break;
        }
        send(stream->key, Frame::DATA, std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    // A stream the program ended is out of the table already: no FIN back.
    if (forget(stream) && !stopping_) {
        send(stream->key, Frame::FIN);
    }
}

// Compares the pointer as well as the key, since the program may have ended this stream and opened
// another under the same key. True means the program has not ended it, so the worker is the one to
// report the end.
bool PortMappingServer::forget(const std::shared_ptr<Stream> &stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(stream->key);
    if (it == streams_.end() || it->second != stream) {
        return false;
    }
    streams_.erase(it);
    return true;
}

void PortMappingServer::reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        // done is set after the worker's last use of mutex_, so joining while holding that lock
        // cannot deadlock.
        if (*it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// head lives on this stack frame and payload in the caller's memory, so the sink must be finished
// with both when it returns.
void PortMappingServer::send(const Key &key, Frame::FrameType type, std::string_view payload) {
    uint8_t head[port_mapping::kMaxFrameHeadBytes];
    const size_t headSize = port_mapping::writeFrameHead(head, key.first, key.second, type, payload.size());
    toProgram_(std::string_view(reinterpret_cast<const char *>(head), headSize), payload);
}

void PortMappingServer::note(const char *note, const std::string &reason, const FrameView &frame) {
    if (notes_) {
        notes_(note, reason, frame);
    }
}

} // namespace streamer_peer
