#include "platform/clipboard/x11/x11_selection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "platform/clipboard/x11/x11_format_map.h"

namespace platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// The largest INCR piece: what other programs of the desktop send too.
constexpr size_t kLargestIncrPiece = 1u << 20;

// Reads take turns on this many properties of our window.
constexpr size_t kReadProperties = 4;

// Work handed to the selection thread. It outlives the selection: an answer
// that arrives after shutdown finds the queue closed and is dropped.
class CommandQueue {
public:
    CommandQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CommandQueue() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }
    // False once closed: the command will never run.
    bool post(std::function<void()> command) EXCLUDES(mutex_) {
        {
            base::MutexLock lock(mutex_);
            if (closed_) {
                return false;
            }
            commands_.push_back(std::move(command));
        }
        wake();
        return true;
    }
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    std::deque<std::function<void()>> take() EXCLUDES(mutex_) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
        base::MutexLock lock(mutex_);
        return std::exchange(commands_, {});
    }
    void close() EXCLUDES(mutex_) {
        std::deque<std::function<void()>> dropped;
        {
            base::MutexLock lock(mutex_);
            closed_ = true;
            dropped.swap(commands_);
        }
        // Destroyed without the lock: a command may hold what posts again.
    }

private:
    const int fd_;
    base::Mutex mutex_;
    std::deque<std::function<void()>> commands_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

// What a caller of read() waits for.
struct ReadResult {
    base::Mutex mutex;
    std::condition_variable done;
    bool finished GUARDED_BY(mutex) = false;
    std::optional<std::string> bytes GUARDED_BY(mutex);

    void finish(std::optional<std::string> value) EXCLUDES(mutex) {
        base::MutexLock lock(mutex);
        if (!finished) {
            finished = true;
            bytes = std::move(value);
        }
        done.notify_all();
    }
};

struct ReadJob {
    std::string target;
    uint32_t timeoutMs = 0;
    size_t maxBytes = kMaxSelectionBytes;
    std::function<void(std::optional<std::string>)> finish;
};

// What the connection's error code means, for the one log line of its end.
const char *connectionErrorText(int code) {
    switch (code) {
    case XCB_CONN_ERROR:
        return "the connection to the server broke";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
        return "a request exceeded the server's length";
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "the display has no such screen";
    default:
        return "unknown cause";
    }
}

// What this program watches on a requester's window: its deletions of an
// INCR property, and its end.
constexpr uint32_t kRequestorEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// A request of another program waiting for serve's answer.
struct PendingRequest {
    xcb_window_t requestor = 0;
    xcb_atom_t selection = 0;
    xcb_atom_t target = 0;
    xcb_atom_t property = 0;
    xcb_timestamp_t time = 0;
    Clock::time_point deadline;
};

// An answer too large for one request, moved in pieces as the requester
// deletes the property (INCR).
struct OutgoingIncr {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    xcb_atom_t type = 0;
    std::string data;
    size_t sent = 0;
    Clock::time_point deadline;
};

class XcbSelection : public X11Selection {
public:
    XcbSelection(Handlers handlers, Timing timing)
        : handlers_(std::move(handlers)), timing_(timing), queue_(std::make_shared<CommandQueue>()) {}
    ~XcbSelection() override {
        shutdown();
        if (conn_) {
            xcb_disconnect(conn_);
        }
    }

    bool connect(const char *display);

    void own(std::vector<std::string> targets) override {
        ++generation_;
        postChange([this, targets = std::move(targets)]() mutable { doOwn(std::move(targets)); });
    }

    bool waitApplied(uint32_t timeoutMs) override {
        base::MutexLock lock(outstandingMutex_);
        const uint64_t asked = changesAsked_;
        // A plain wait: it delivers no message. The thread's end ends it too.
        lock.waitFor(applied_, std::chrono::milliseconds(timeoutMs), [&] {
            outstandingMutex_.assertHeld();
            return changesMade_ >= asked || ended_;
        });
        return changesMade_ >= asked;
    }

    void updateTargets(std::vector<std::string> targets) override {
        postChange([this, targets = std::move(targets)] {
            if (owning_) {
                setOffered(targets);
            }
        });
    }

    std::optional<std::string> read(const std::string &target, uint32_t timeoutMs, size_t maxBytes) override {
        auto result = std::make_shared<ReadResult>();
        {
            base::MutexLock lock(outstandingMutex_);
            if (ended_) {
                return std::nullopt;
            }
            outstanding_.insert(result);
        }
        ReadJob job{target, timeoutMs, maxBytes,
                    [result](std::optional<std::string> bytes) { result->finish(std::move(bytes)); }};
        queue_->post([this, job = std::move(job)]() mutable { queueRead(std::move(job)); });
        std::optional<std::string> bytes;
        {
            base::MutexLock lock(result->mutex);
            // The thread ends every read (answer, refusal, time-out, shutdown
            // or the end of the connection); the cap only guards against a
            // thread that is gone. A plain wait: it delivers no message.
            lock.waitFor(result->done, std::chrono::milliseconds(uint64_t{timeoutMs} * 4 + 1000), [&] {
                result->mutex.assertHeld();
                return result->finished;
            });
            if (result->finished) {
                bytes = std::move(result->bytes);
            }
        }
        base::MutexLock lock(outstandingMutex_);
        outstanding_.erase(result);
        return bytes;
    }

    uint64_t generation() const override { return generation_.load(); }
    bool ownerReadOurOffer(uint64_t generation) const override {
        return generation != 0 && readerGeneration_.load() == generation;
    }

    void shutdown() override {
        if (!thread_.joinable()) {
            return;
        }
        stopping_.store(true);
        queue_->wake();
        thread_.join();
    }

private:
    // A taking or an update of the targets, run on the selection thread and
    // counted for waitApplied.
    template <typename Change> void postChange(Change change) {
        {
            base::MutexLock lock(outstandingMutex_);
            ++changesAsked_;
        }
        queue_->post([this, change = std::move(change)]() mutable {
            change();
            {
                base::MutexLock lock(outstandingMutex_);
                ++changesMade_;
            }
            applied_.notify_all();
        });
    }
    // No read waits any longer and none starts: the thread is ending.
    void endReads();
    void logError(const xcb_generic_error_t &error);
    void startDrain(xcb_atom_t property);
    // how: why the last of them ended, for the log line that tells when the
    // owner is free again.
    void endDrain(const char *how);
    void run();
    void handleEvent(xcb_generic_event_t *event);
    void expire(Clock::time_point now);
    // Until the earliest time-out due (-1: none), the end of a shutdown included.
    int pollTimeoutMs(Clock::time_point now, Clock::time_point stopDeadline) const;
    void finishShutdown();

    xcb_atom_t atom(const std::string &name);
    std::string atomName(xcb_atom_t atom);
    xcb_timestamp_t serverTime();

    void doOwn(std::vector<std::string> targets);
    void setOffered(const std::vector<std::string> &targets);
    void onRequest(const xcb_selection_request_event_t &request);
    void answer(uint64_t id, std::optional<std::string> bytes);
    void notify(const PendingRequest &request, xcb_atom_t property);
    void sendNextPiece(OutgoingIncr &transfer);

    void queueRead(ReadJob job);
    void startNextRead();
    void finishRead(std::optional<std::string> bytes);
    void onSelectionNotify(const xcb_selection_notify_event_t &event);
    void onLateAnswer(xcb_atom_t property);
    void onOwnProperty(const xcb_property_notify_event_t &event);
    // The property's bytes and type, deleting it; std::nullopt when it is gone.
    std::optional<std::string> takeProperty(xcb_atom_t *type);
    void onOwnerChange(xcb_window_t owner);
    // The time on the readers' clock.
    Clock::time_point readersNow() const { return timing_.clock ? timing_.clock() : Clock::now(); }
    // A known reader of our offer read again (the requestor is one of its windows).
    void noteRead(xcb_window_t requestor);

    Handlers handlers_;
    Timing timing_;
    std::shared_ptr<CommandQueue> queue_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> generation_{0};
    // The latest owner change whose owner had read our offer.
    std::atomic<uint64_t> readerGeneration_{0};

    // Everything from here to the reads callers wait for is the selection
    // thread's own (commands run there too): no lock guards it. Before the
    // thread starts, connect() sets it up on the opener's thread.
    xcb_connection_t *conn_ = nullptr;
    xcb_window_t window_ = 0;
    uint8_t xfixesEvent_ = 0;
    size_t maxPiece_ = 0;
    size_t incrPiece_ = 0;
    std::map<std::string, xcb_atom_t> atoms_;
    std::map<xcb_atom_t, std::string> names_;
    xcb_atom_t clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, atomType_ = 0, integer_ = 0, utf8_ = 0,
               text_ = 0, timeProperty_ = 0;
    std::deque<xcb_generic_event_t *> deferred_;

    // Owner side.
    bool owning_ = false;
    xcb_timestamp_t ownTime_ = 0;
    std::vector<xcb_atom_t> offered_;
    uint64_t nextRequest_ = 1;
    std::map<uint64_t, PendingRequest> pending_;
    std::list<OutgoingIncr> outgoing_;
    // The clients (their resource id base) that asked for one of the offered
    // targets since another program last took the clipboard (our takings in
    // between, of the same copy or a newer one, count alike), with the time
    // of their last read (asked, answered or an INCR piece taken);
    // resourceBase_ masks a window to it.
    std::map<uint32_t, Clock::time_point> readers_;
    uint32_t resourceBase_ = 0xFFFFFFFF;

    // Requester side: one read at a time. An owner may answer a read after we
    // gave it up, when the next read already waits for its own answer: each
    // read asks for its answer in a property of its own, taken in turn, so a
    // late answer never lands where the current read looks, and the property
    // tells it for late (its target cannot: the next read may ask for the same
    // one). A property whose read was given up unanswered is passed over while
    // another is free.
    std::deque<ReadJob> reads_;
    bool reading_ = false;
    bool readIncr_ = false;
    xcb_atom_t readTarget_ = XCB_NONE;
    std::vector<xcb_atom_t> properties_;
    size_t nextProperty_ = 0;
    xcb_atom_t readProperty_ = XCB_NONE;
    std::set<xcb_atom_t> unanswered_;
    std::string readData_;
    Clock::time_point readDeadline_;
    // INCR transfers given up (half-way, or answered too late), by property:
    // their pieces are deleted unread until their end, each within the stall
    // limit, so their owner can serve the next requester. No read starts
    // before they end.
    std::map<xcb_atom_t, Clock::time_point> drains_;
    // The reader of the transfer given up hears of it once the owner is free.
    std::function<void(std::optional<std::string>)> drainFinish_;

    // The reads callers wait for, ended all at once when the thread ends.
    base::Mutex outstandingMutex_;
    std::set<std::shared_ptr<ReadResult>> outstanding_ GUARDED_BY(outstandingMutex_);
    bool ended_ GUARDED_BY(outstandingMutex_) = false;
    // The takings and target updates asked for and those made, for callers
    // that wait until other programs see their offer (waitApplied); told when
    // one is made or the thread ends.
    uint64_t changesAsked_ GUARDED_BY(outstandingMutex_) = 0;
    uint64_t changesMade_ GUARDED_BY(outstandingMutex_) = 0;
    std::condition_variable applied_;
    uint64_t errorsSeen_ = 0;
};

bool XcbSelection::connect(const char *display) {
    if (queue_->fd() < 0) {
        LOG_ERROR(LogModule::Clipboard) << "desktop clipboard: no event descriptor for the selection thread, errno "
                                        << errno;
        return false;
    }
    conn_ = xcb_connect(display, nullptr);
    if (!conn_ || xcb_connection_has_error(conn_)) {
        return false;
    }
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) {
        return false;
    }
    xfixesEvent_ = xfixes->first_event;
    // The extension answers only clients that said which version they speak.
    free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    if (!screen) {
        return false;
    }
    // Without BIG-REQUESTS a request holds at most this much; a larger answer goes by INCR.
    maxPiece_ = static_cast<size_t>(xcb_get_setup(conn_)->maximum_request_length) * 4 - 64;
    // Every window of one client shares the bits outside the server's mask.
    resourceBase_ = ~xcb_get_setup(conn_)->resource_id_mask;
    // The pieces of an INCR transfer may be larger where the server takes big
    // requests (asking turns them on): each piece is a turn between the
    // requester, the server and us, which a busy desktop makes slow.
    const size_t longest = static_cast<size_t>(xcb_get_maximum_request_length(conn_)) * 4;
    incrPiece_ = std::clamp(longest > 64 ? longest - 64 : maxPiece_, maxPiece_, kLargestIncrPiece);
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    atomType_ = atom("ATOM");
    integer_ = atom("INTEGER");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    for (size_t i = 0; i < kReadProperties; ++i) {
        properties_.push_back(atom(i == 0 ? "QUILLON_SELECTION" : "QUILLON_SELECTION_" + std::to_string(i)));
    }
    timeProperty_ = atom("QUILLON_TIME");
    xcb_xfixes_select_selection_input(conn_, screen->root, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(conn_);
    if (xcb_connection_has_error(conn_)) {
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

xcb_atom_t XcbSelection::atom(const std::string &name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) {
        return it->second;
    }
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    if (value != XCB_ATOM_NONE) {
        atoms_[name] = value;
        names_[value] = name;
    }
    return value;
}

std::string XcbSelection::atomName(xcb_atom_t value) {
    auto it = names_.find(value);
    if (it != names_.end()) {
        return it->second;
    }
    xcb_get_atom_name_reply_t *reply = xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, value), nullptr);
    std::string name;
    if (reply) {
        name.assign(xcb_get_atom_name_name(reply), static_cast<size_t>(xcb_get_atom_name_name_length(reply)));
        free(reply);
    }
    if (!name.empty()) {
        names_[value] = name;
        atoms_[name] = value;
    }
    return name;
}

// A server time for taking the selection: the time of a property change of
// our own window. Events that arrive meanwhile are handled afterwards.
xcb_timestamp_t XcbSelection::serverTime() {
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, timeProperty_, integer_, 8, 0, nullptr);
    xcb_flush(conn_);
    while (xcb_generic_event_t *event = xcb_wait_for_event(conn_)) {
        if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
            const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (notify->window == window_ && notify->atom == timeProperty_) {
                const xcb_timestamp_t time = notify->time;
                free(event);
                return time;
            }
        }
        deferred_.push_back(event);
    }
    return XCB_CURRENT_TIME;
}

void XcbSelection::run() {
    // Named for the wake-up counts of an idle program.
    ::pthread_setname_np(::pthread_self(), "x11 selection");
    const int xfd = xcb_get_file_descriptor(conn_);
    Clock::time_point stopDeadline{};
    for (;;) {
        for (auto &command : queue_->take()) {
            command();
        }
        while (!deferred_.empty()) {
            xcb_generic_event_t *event = deferred_.front();
            deferred_.pop_front();
            handleEvent(event);
            free(event);
        }
        while (xcb_generic_event_t *event = xcb_poll_for_event(conn_)) {
            handleEvent(event);
            free(event);
        }
        const Clock::time_point now = Clock::now();
        if (const int error = xcb_connection_has_error(conn_)) {
            const std::string cause = connectionErrorText(error);
            LOG_ERROR(LogModule::Clipboard) << "desktop clipboard: the X connection ended (" << cause
                                            << "); the clipboard stays within this program";
            endReads();
            if (handlers_.lost) {
                handlers_.lost(cause);
            }
            break;
        }
        if (stopping_.load()) {
            if (stopDeadline == Clock::time_point{}) {
                stopDeadline = now + std::chrono::seconds(2);
                finishShutdown();
            }
            if (outgoing_.empty() || now >= stopDeadline) {
                break;
            }
        }
        expire(now);
        xcb_flush(conn_);
        // A reply waited for since the drain above (a read given up and the
        // next one started, a name asked of the server) or the flush itself
        // may have read events off the socket into xcb's own queue, which
        // poll() does not see: they are handled before the thread sleeps,
        // which it does with no time limit when nothing is due.
        if (xcb_generic_event_t *event = xcb_poll_for_queued_event(conn_)) {
            deferred_.push_back(event);
            continue;
        }
        pollfd fds[2] = {{xfd, POLLIN, 0}, {queue_->fd(), POLLIN, 0}};
        ::poll(fds, 2, pollTimeoutMs(now, stopDeadline));
    }
    // Whatever still waits is told no, so no caller of read() is left waiting.
    endReads();
    if (!xcb_connection_has_error(conn_)) {
        if (owning_) {
            xcb_set_selection_owner(conn_, XCB_NONE, clipboard_, ownTime_);
        }
        xcb_destroy_window(conn_, window_);
        xcb_flush(conn_);
    }
}

void XcbSelection::endReads() {
    queue_->close();
    stopping_.store(true);
    if (!drains_.empty()) {
        drains_.clear();
        endDrain("the selection closes");
    }
    if (reading_) {
        finishRead(std::nullopt);
    }
    for (auto &job : reads_) {
        job.finish(std::nullopt);
    }
    reads_.clear();
    std::set<std::shared_ptr<ReadResult>> waiting;
    {
        base::MutexLock lock(outstandingMutex_);
        ended_ = true;
        waiting = outstanding_;
    }
    applied_.notify_all();
    for (const auto &result : waiting) {
        result->finish(std::nullopt);
    }
}

void XcbSelection::logError(const xcb_generic_error_t &error) {
    // Requesters that went away make these in a normal day: the first few
    // are logged in full, then a count now and then.
    ++errorsSeen_;
    if (errorsSeen_ <= 20 || errorsSeen_ % 1000 == 0) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: X error " << static_cast<int>(error.error_code)
                                       << " for request " << static_cast<int>(error.major_code) << "."
                                       << error.minor_code << " on 0x" << std::hex << error.resource_id << std::dec
                                       << " (" << errorsSeen_ << " so far)";
    }
}

void XcbSelection::finishShutdown() {
    for (const auto &entry : pending_) {
        notify(entry.second, XCB_NONE);
    }
    pending_.clear();
}

int XcbSelection::pollTimeoutMs(Clock::time_point now, Clock::time_point stopDeadline) const {
    Clock::time_point next = Clock::time_point::max();
    if (stopDeadline != Clock::time_point{}) {
        next = stopDeadline;
    }
    if (reading_) {
        next = std::min(next, readDeadline_);
    }
    for (const auto &drain : drains_) {
        next = std::min(next, drain.second);
    }
    for (const auto &entry : pending_) {
        next = std::min(next, entry.second.deadline);
    }
    for (const auto &transfer : outgoing_) {
        next = std::min(next, transfer.deadline);
    }
    if (next == Clock::time_point::max()) {
        return -1; // nothing is due: only an event or a command wakes the thread
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms + 1, 0, std::numeric_limits<int>::max()));
}

void XcbSelection::expire(Clock::time_point now) {
    if (reading_ && now >= readDeadline_) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the owner did not answer a read of "
                                       << reads_.front().target << " in time";
        if (!readIncr_) {
            unanswered_.insert(readProperty_);
        }
        finishRead(std::nullopt);
    }
    const size_t drains = drains_.size();
    for (auto it = drains_.begin(); it != drains_.end();) {
        it = now >= it->second ? drains_.erase(it) : std::next(it);
    }
    if (drains != 0 && drains_.empty()) {
        endDrain("the owner stopped sending");
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now >= it->second.deadline) {
            notify(it->second, XCB_NONE);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    outgoing_.remove_if([now](const OutgoingIncr &transfer) { return now >= transfer.deadline; });
}

void XcbSelection::handleEvent(xcb_generic_event_t *event) {
    const uint8_t type = event->response_type & 0x7F;
    if (type == 0) {
        logError(*reinterpret_cast<xcb_generic_error_t *>(event));
        return;
    }
    if (type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto *notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t *>(event);
        if (notify->selection != clipboard_) {
            return;
        }
        // A change the server made before our own taking, told only after it:
        // ours superseded it (an owner that ended just before we took over).
        if (owning_ && static_cast<int32_t>(notify->timestamp - ownTime_) < 0) {
            return;
        }
        onOwnerChange(notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? notify->owner : XCB_NONE);
        return;
    }
    switch (type) {
    case XCB_SELECTION_REQUEST:
        onRequest(*reinterpret_cast<xcb_selection_request_event_t *>(event));
        return;
    case XCB_SELECTION_CLEAR: {
        const auto *clear = reinterpret_cast<xcb_selection_clear_event_t *>(event);
        // Not for a taking older than our latest one.
        if (clear->selection == clipboard_ && static_cast<int32_t>(clear->time - ownTime_) >= 0) {
            owning_ = false;
        }
        return;
    }
    case XCB_SELECTION_NOTIFY:
        onSelectionNotify(*reinterpret_cast<xcb_selection_notify_event_t *>(event));
        return;
    case XCB_DESTROY_NOTIFY:
        readers_.erase(reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window & resourceBase_);
        return;
    case XCB_PROPERTY_NOTIFY: {
        const auto &notify = *reinterpret_cast<xcb_property_notify_event_t *>(event);
        if (notify.window == window_) {
            onOwnProperty(notify);
            return;
        }
        if (notify.state != XCB_PROPERTY_DELETE) {
            return;
        }
        for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
            if (it->requestor == notify.window && it->property == notify.atom) {
                sendNextPiece(*it);
                if (it->sent > it->data.size()) {
                    outgoing_.erase(it);
                }
                return;
            }
        }
        return;
    }
    default:
        return;
    }
}

// ---- Owner side ----

void XcbSelection::setOffered(const std::vector<std::string> &targets) {
    offered_.clear();
    for (const std::string &name : targets) {
        const xcb_atom_t value = atom(name);
        if (value != XCB_ATOM_NONE && std::find(offered_.begin(), offered_.end(), value) == offered_.end()) {
            offered_.push_back(value);
        }
    }
}

void XcbSelection::doOwn(std::vector<std::string> targets) {
    setOffered(targets);
    // An owner change handled before this taking is older than it.
    ++generation_;
    xcb_window_t owner = XCB_NONE;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ownTime_ = serverTime();
        xcb_set_selection_owner(conn_, window_, clipboard_, ownTime_);
        // The server ignores a taking older than the latest change: another
        // program that took the clipboard between our time and our taking
        // keeps it, and its offer is the clipboard's again.
        xcb_get_selection_owner_reply_t *reply =
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
        owner = reply ? reply->owner : xcb_window_t{XCB_NONE};
        free(reply);
        if (owner != XCB_NONE || xcb_connection_has_error(conn_)) {
            break;
        }
        // Nobody holds it: its owner ended between our time and our taking,
        // which made the change newer than our time. Nothing came after this
        // offer, so it is taken again with a newer time, or the clipboard
        // would say ours while no program could paste it.
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the owner ended while the clipboard was taken; "
                                          "taken again";
    }
    owning_ = owner == window_;
    if (!owning_) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: another program took the clipboard first";
        onOwnerChange(owner);
    }
}

void XcbSelection::onRequest(const xcb_selection_request_event_t &request) {
    PendingRequest pending{request.requestor, request.selection,
                           request.target,    request.property != XCB_NONE ? request.property : request.target,
                           request.time,      Clock::now() + std::chrono::milliseconds(timing_.serveTimeoutMs)};
    const bool current = owning_ && request.selection == clipboard_ && request.owner == window_ &&
                         (request.time == XCB_CURRENT_TIME || request.time >= ownTime_);
    if (!current || stopping_.load()) {
        notify(pending, XCB_NONE);
        return;
    }
    if (request.target == targets_) {
        std::vector<xcb_atom_t> list{targets_, timestamp_};
        list.insert(list.end(), offered_.begin(), offered_.end());
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, pending.requestor, pending.property, atomType_, 32,
                            static_cast<uint32_t>(list.size()), list.data());
        notify(pending, pending.property);
        return;
    }
    if (request.target == timestamp_) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, pending.requestor, pending.property, integer_, 32, 1,
                            &ownTime_);
        notify(pending, pending.property);
        return;
    }
    // MULTIPLE and every target not offered are refused.
    if (std::find(offered_.begin(), offered_.end(), request.target) == offered_.end() || !handlers_.serve) {
        notify(pending, XCB_NONE);
        return;
    }
    // A reader is known while its window lives: the server gives a client
    // that connects later the same ids.
    if (readers_.emplace(request.requestor & resourceBase_, readersNow()).second) {
        const uint32_t mask = kRequestorEvents;
        xcb_change_window_attributes(conn_, request.requestor, XCB_CW_EVENT_MASK, &mask);
    }
    noteRead(request.requestor);
    const uint64_t id = nextRequest_++;
    pending_[id] = pending;
    std::weak_ptr<CommandQueue> queue = queue_;
    handlers_.serve(atomName(request.target), [this, queue, id](std::optional<std::string> bytes) {
        if (auto alive = queue.lock()) {
            alive->post([this, id, bytes = std::move(bytes)]() mutable { answer(id, std::move(bytes)); });
        }
    });
}

void XcbSelection::answer(uint64_t id, std::optional<std::string> bytes) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        return; // refused already (time-out or shutdown)
    }
    const PendingRequest request = it->second;
    pending_.erase(it);
    noteRead(request.requestor);
    if (!bytes || bytes->size() > kMaxSelectionBytes) {
        notify(request, XCB_NONE);
        return;
    }
    // TEXT is answered in the encoding we speak.
    const xcb_atom_t type = request.target == text_ ? utf8_ : request.target;
    if (bytes->size() <= maxPiece_) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, type, 8,
                            static_cast<uint32_t>(bytes->size()), bytes->data());
        notify(request, request.property);
        return;
    }
    // The requester's deletions of the property drive the pieces (its end
    // is still watched: onRequest).
    const uint32_t mask = kRequestorEvents;
    xcb_change_window_attributes(conn_, request.requestor, XCB_CW_EVENT_MASK, &mask);
    const uint32_t size = static_cast<uint32_t>(bytes->size());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1, &size);
    outgoing_.push_back(OutgoingIncr{request.requestor, request.property, type, std::move(*bytes), 0,
                                     Clock::now() + std::chrono::milliseconds(timing_.incrStallMs)});
    notify(request, request.property);
}

void XcbSelection::notify(const PendingRequest &request, xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
}

void XcbSelection::sendNextPiece(OutgoingIncr &transfer) {
    // The piece after the last is the empty one that ends the transfer.
    const size_t size = std::min(incrPiece_, transfer.data.size() - std::min(transfer.sent, transfer.data.size()));
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
                        static_cast<uint32_t>(size),
                        transfer.data.data() + std::min(transfer.sent, transfer.data.size()));
    transfer.sent += size == 0 ? 1 : size;
    transfer.deadline = Clock::now() + std::chrono::milliseconds(timing_.incrStallMs);
    noteRead(transfer.requestor);
}

void XcbSelection::noteRead(xcb_window_t requestor) {
    // Only a reader since the last owner change: a read answered after it
    // makes no client a reader anew.
    auto reader = readers_.find(requestor & resourceBase_);
    if (reader != readers_.end()) {
        reader->second = readersNow();
    }
}

// ---- Requester side ----

void XcbSelection::queueRead(ReadJob job) {
    reads_.push_back(std::move(job));
    startNextRead();
}

void XcbSelection::startNextRead() {
    if (reading_ || reads_.empty()) {
        return;
    }
    if (!drains_.empty()) {
        return; // the owner is still busy with a transfer given up
    }
    if (stopping_.load() || owning_) {
        // Our own offer is read through the clipboard, never through the server.
        ReadJob job = std::move(reads_.front());
        reads_.pop_front();
        job.finish(std::nullopt);
        startNextRead();
        return;
    }
    reading_ = true;
    readIncr_ = false;
    readData_.clear();
    readDeadline_ = Clock::now() + std::chrono::milliseconds(reads_.front().timeoutMs);
    readTarget_ = atom(reads_.front().target);
    // The next property whose read was answered, or else simply the next: an
    // owner that never answers must not use them all up.
    size_t turn = 0;
    while (turn + 1 < properties_.size() &&
           unanswered_.count(properties_[(nextProperty_ + turn) % properties_.size()]) != 0) {
        ++turn;
    }
    readProperty_ = properties_[(nextProperty_ + turn) % properties_.size()];
    nextProperty_ = (nextProperty_ + turn + 1) % properties_.size();
    unanswered_.erase(readProperty_);
    xcb_delete_property(conn_, window_, readProperty_);
    xcb_convert_selection(conn_, window_, clipboard_, readTarget_, readProperty_, XCB_CURRENT_TIME);
}

void XcbSelection::finishRead(std::optional<std::string> bytes) {
    if (!reading_) {
        return;
    }
    const bool drain = readIncr_ && !bytes && !stopping_.load();
    if (drain) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: a transfer of " << reads_.front().target
                                       << " given up; the rest is let through unread";
        startDrain(readProperty_);
    }
    reading_ = false;
    readIncr_ = false;
    // A transfer given up half-way (or the room reserved for one) is not kept.
    std::string().swap(readData_);
    ReadJob job = std::move(reads_.front());
    reads_.pop_front();
    if (drain) {
        drainFinish_ = std::move(job.finish);
        return;
    }
    job.finish(std::move(bytes));
    startNextRead();
}

void XcbSelection::startDrain(xcb_atom_t property) {
    drains_[property] = Clock::now() + std::chrono::milliseconds(timing_.incrStallMs);
}

// Every transfer given up has ended. An owner that serves one requester at a
// time could serve no other program until now: the line tells when it is free.
void XcbSelection::endDrain(const char *how) {
    LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the transfers given up have ended (" << how
                                   << "); their owner is free";
    if (auto finish = std::exchange(drainFinish_, nullptr)) {
        finish(std::nullopt);
    }
    startNextRead();
}

std::optional<std::string> XcbSelection::takeProperty(xcb_atom_t *type) {
    const size_t cap = reads_.empty() ? kMaxSelectionBytes : std::min(reads_.front().maxBytes, kMaxSelectionBytes);
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(conn_,
                               xcb_get_property(conn_, 1, window_, readProperty_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                static_cast<uint32_t>(cap / 4 + 1)),
                               nullptr);
    if (!reply) {
        return std::nullopt;
    }
    std::optional<std::string> bytes;
    const auto length = static_cast<size_t>(xcb_get_property_value_length(reply));
    if (reply->bytes_after == 0 && length <= cap) {
        bytes.emplace(static_cast<const char *>(xcb_get_property_value(reply)), length);
    } else {
        // Too long to take: deleted all the same, as a requester that read it.
        xcb_delete_property(conn_, window_, readProperty_);
    }
    *type = reply->type;
    free(reply);
    return bytes;
}

void XcbSelection::onSelectionNotify(const xcb_selection_notify_event_t &event) {
    // In another of our properties: the answer to a read given up.
    if (event.requestor == window_ && event.selection == clipboard_ && event.property != XCB_NONE &&
        !(reading_ && event.property == readProperty_) &&
        std::find(properties_.begin(), properties_.end(), event.property) != properties_.end()) {
        if (drains_.count(event.property) == 0) {
            onLateAnswer(event.property);
        }
        return;
    }
    if (!reading_ || readIncr_ || event.requestor != window_ || event.selection != clipboard_ ||
        event.target != readTarget_) {
        return;
    }
    if (event.property == XCB_NONE) {
        finishRead(std::nullopt);
        return;
    }
    xcb_atom_t type = XCB_NONE;
    std::optional<std::string> bytes = takeProperty(&type);
    if (bytes && type == incr_) {
        // The pieces follow as new values of the property, each deleted as read.
        readIncr_ = true;
        readDeadline_ = Clock::now() + std::chrono::milliseconds(reads_.front().timeoutMs);
        uint32_t atLeast = 0;
        if (bytes->size() >= 4) {
            std::memcpy(&atLeast, bytes->data(), 4);
        }
        if (atLeast > reads_.front().maxBytes) {
            finishRead(std::nullopt); // too long for this reader: let through unread
            return;
        }
        // The announced length, within this read's cap: the pieces are
        // appended without the string growing (and copying itself) as they come.
        readData_.reserve(std::min<size_t>(atLeast, std::min(reads_.front().maxBytes, kMaxSelectionBytes)));
        return;
    }
    if (!bytes) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: " << reads_.front().target
                                       << " of the owner is longer than this read takes";
    }
    finishRead(std::move(bytes));
}

// The answer to a read given up: taken as a requester that gave up would, so
// its owner is free for the next requester. Its bytes are not read.
void XcbSelection::onLateAnswer(xcb_atom_t property) {
    unanswered_.erase(property);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    const bool incr = reply && reply->type == incr_;
    free(reply);
    xcb_delete_property(conn_, window_, property);
    if (incr && !stopping_.load()) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: a late transfer of a read given up is let through unread";
        startDrain(property);
    }
}

void XcbSelection::onOwnProperty(const xcb_property_notify_event_t &event) {
    auto drain = drains_.find(event.atom);
    if (drain != drains_.end() && event.state == XCB_PROPERTY_NEW_VALUE) {
        // Its length only, then deleted: the owner sends the next piece, and
        // the empty one ends the transfer.
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window_, event.atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
        const bool last = !reply || reply->bytes_after == 0;
        free(reply);
        xcb_delete_property(conn_, window_, event.atom);
        drain->second = Clock::now() + std::chrono::milliseconds(timing_.incrStallMs);
        if (last) {
            drains_.erase(drain);
            if (drains_.empty()) {
                endDrain("all let through");
            }
        }
        return;
    }
    if (!reading_ || !readIncr_ || event.atom != readProperty_ || event.state != XCB_PROPERTY_NEW_VALUE) {
        return;
    }
    xcb_atom_t type = XCB_NONE;
    std::optional<std::string> piece = takeProperty(&type);
    if (!piece || readData_.size() + piece->size() > std::min(reads_.front().maxBytes, kMaxSelectionBytes)) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: " << reads_.front().target
                                       << " of the owner is longer than this read takes";
        finishRead(std::nullopt);
        return;
    }
    if (piece->empty()) {
        finishRead(std::move(readData_));
        return;
    }
    readData_ += *piece;
    readDeadline_ = Clock::now() + std::chrono::milliseconds(reads_.front().timeoutMs);
}

void XcbSelection::onOwnerChange(xcb_window_t owner) {
    if (owner == window_) {
        return; // our own taking: nothing to tell
    }
    // Whether we still own the selection is the server's SelectionClear to
    // tell, which comes before this event when another program took it.
    const uint64_t generation = ++generation_;
    auto reader = owner != XCB_NONE ? readers_.find(owner & resourceBase_) : readers_.end();
    if (reader != readers_.end()) {
        // Only a taking that follows its read closely keeps what it just
        // read: a reader that takes the clipboard long after (a program
        // with a lasting window that pasted it and is copied from now)
        // offers a copy of its own, however alike.
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(readersNow() - reader->second).count();
        if (since <= static_cast<int64_t>(timing_.readerTakeMs)) {
            readerGeneration_.store(generation);
        } else {
            LOG_INFO(LogModule::Clipboard) << "desktop clipboard: the new owner read this program's offer " << since
                                           << " ms before it took the clipboard: a copy of its own";
        }
    }
    // Only a reader of what this program offered since the last owner
    // before it counts.
    readers_.clear();
    if (owner == XCB_NONE) {
        if (handlers_.foreignOwner) {
            handlers_.foreignOwner(generation, {});
        }
        return;
    }
    ReadJob job{"TARGETS", timing_.readTimeoutMs, 1 << 16, [this, generation](std::optional<std::string> bytes) {
                    std::vector<std::string> names;
                    if (bytes) {
                        for (size_t at = 0; at + 4 <= bytes->size() && names.size() < 1024; at += 4) {
                            xcb_atom_t value = 0;
                            std::memcpy(&value, bytes->data() + at, 4);
                            const std::string name = atomName(value);
                            if (!name.empty()) {
                                names.push_back(name);
                            }
                        }
                    }
                    if (handlers_.foreignOwner && generation == generation_.load()) {
                        handlers_.foreignOwner(generation, std::move(names));
                    }
                }};
    queueRead(std::move(job));
}

} // namespace

std::unique_ptr<X11Selection> X11Selection::open(const char *display, Handlers handlers, Timing timing) {
    auto selection = std::make_unique<XcbSelection>(std::move(handlers), timing);
    if (!selection->connect(display)) {
        return nullptr;
    }
    return selection;
}

} // namespace platform::x11
