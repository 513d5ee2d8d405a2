#include "halcydsdk/logger.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halcydsdk/sim/private_folder.h"
#include "halcydsdk/sim/sim.h"

namespace halcyd {

namespace fs = std::filesystem;

thread_local bool SdkLogger::t_inSink = false;
thread_local bool SdkLogger::t_libraryThread = false;
thread_local SdkLogger *SdkLogger::t_loggerOf = nullptr;

const char *logLevelName(std::int32_t level) {
    switch (level) {
    case Verbose:
        return "VERBOSE";
    case Debug:
        return "DEBUG";
    case Info:
        return "INFO";
    case Warning:
        return "WARNING";
    case Error:
        return "ERROR";
    case Fatal:
        return "FATAL";
    default:
        return "UNKNOWN";
    }
}

std::string toUtf8(const std::u16string &text) {
    return text.empty() ? std::string() : sim::utf16ToUtf8(text);
}

std::u16string fromUtf8(const std::string &text) {
    return text.empty() ? std::u16string() : sim::utf8ToUtf16(text);
}

std::string formatGuid(const GUID &g) {
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1, g.Data2,
                       g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                       g.Data4[7]);
}

namespace {
std::atomic<SdkLogger *> g_logger{nullptr};
std::mutex &creationMutex() {
    static std::mutex m;
    return m;
}

// Counts the forks this process came from: a thread that finds it changed
// is a forked child's copy of the logger's thread, which that child does
// not own.
std::atomic<std::uint64_t> g_forks{0};
thread_local std::uint64_t t_forksAtStart = 0;
bool forkedSince() {
    return g_forks.load() != t_forksAtStart;
}

// What a forked child inherited of the parent's logger thread: its thread
// object and condition variables name a thread and waiters that are not in
// the child, so they are never joined or destroyed there. Kept reachable.
std::vector<void *> *g_leftInChild = nullptr;
template <class T> void leaveBehind(std::unique_ptr<T> &object) {
    if (g_leftInChild == nullptr) {
        g_leftInChild = new std::vector<void *>;
    }
    g_leftInChild->push_back(object.release());
}

std::string countsByLevel(const std::map<std::int32_t, std::uint64_t> &counts, std::uint64_t &total) {
    std::string text;
    total = 0;
    for (const auto &[level, n] : counts) {
        text += fmt::format("{}{} {}", text.empty() ? "" : ", ", logLevelName(level), n);
        total += n;
    }
    return text;
}
} // namespace

// A fork while another thread holds the logger's mutex would leave the
// child's copy locked for ever: the fork waits for it instead.
struct ForkGuard {
    static SdkLogger *locked;
    static void prepare() {
        locked = g_logger.load();
        if (locked != nullptr) {
            locked->prepareFork();
        }
    }
    static void parent() {
        if (locked != nullptr) {
            locked->afterForkInParent();
        }
    }
    static void child() {
        ++g_forks;
        if (locked != nullptr) {
            locked->afterForkInChild();
        }
    }
};
SdkLogger *ForkGuard::locked = nullptr;

SdkLogger &SdkLogger::instance() {
    // A heap object, not a static one: the unload hook decides when it goes,
    // after the last library thread has ended.
    if (SdkLogger *logger = g_logger.load(std::memory_order_acquire)) {
        return *logger;
    }
    std::lock_guard<std::mutex> lock(creationMutex());
    SdkLogger *logger = g_logger.load();
    if (logger == nullptr) {
        static bool forkGuarded = false;
        if (!forkGuarded) {
            // Unregistered by the loader when the library is unloaded.
            forkGuarded = ::pthread_atfork(&ForkGuard::prepare, &ForkGuard::parent, &ForkGuard::child) == 0;
        }
        logger = new SdkLogger;
        g_logger.store(logger, std::memory_order_release);
    }
    return *logger;
}

void SdkLogger::destroyInstance() {
    delete g_logger.exchange(nullptr);
}

void SdkLogger::prepareFork() {
    mutex_.lock();
}

void SdkLogger::afterForkInParent() {
    mutex_.unlock();
}

void SdkLogger::afterForkInChild() {
    // The child has none of the parent's threads: the queued lines are the
    // parent's to deliver, and a line of the child's starts a thread of its own.
    queue_.clear();
    queuedByLevel_.clear();
    dropped_.clear();
    notDelivered_.clear();
    lateForTheEnd_.clear();
    delivering_ = false;
    inFlight_ = nullptr;
    if (thread_) {
        leaveBehind(thread_);
    }
    threadEnded_ = stop_ = finishing_ = lastLineTaken_ = ending_ = stuck_ = false;
    lastLineInFlight_.clear();
    handOverBy_.reset();
    leaveBehind(wake_);
    leaveBehind(idle_);
    wake_ = std::make_unique<std::condition_variable>();
    idle_ = std::make_unique<std::condition_variable>();
    mutex_.unlock();
}

SdkLogger::SdkLogger()
    : hasConsole_(sim::GetConsoleWindow() != nullptr), wake_(std::make_unique<std::condition_variable>()),
      idle_(std::make_unique<std::condition_variable>()) {}

SdkLogger::~SdkLogger() {
    try {
        finish(false);
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closeFile();
}

void SdkLogger::shutdown() {
    finish(false);
    std::lock_guard<std::mutex> lock(mutex_);
    closeFile();
    fileEnabled_ = false;
}

void SdkLogger::handOverBeforeTheUnload() {
    std::unique_lock<std::mutex> lock(mutex_);
    endFrom(std::this_thread::get_id());
    if (t_loggerOf != this && thread_ && !stuck_) {
        handOverWithin(lock, false);
    }
}

void SdkLogger::finishAtProcessEnd() {
    finish(true);
}

bool SdkLogger::flush(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (t_loggerOf == this) {
        return queue_.empty();
    }
    return idle_->wait_for(lock, bound, [&] { return queue_.empty() && !delivering_ && dropped_.empty(); });
}

LogSink SdkLogger::exchangeSink(LogSink sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    const LogSink replaced = sink_.exchange(sink);
    if (replaced == nullptr || replaced == sink) {
        return replaced;
    }
    auto handQueuedLinesOn = [&] {
        for (QueuedLine &line : queue_) {
            line.sink = line.sink == replaced ? sink : line.sink;
        }
    };
    if (t_loggerOf == this) {
        // From inside the sink's own call: waiting for it would never end.
        // What was queued for it goes to its successor instead.
        handQueuedLinesOn();
        return replaced;
    }
    if (closed_ || stuck_) {
        // The process ends, or the thread stayed in the sink past the end's
        // bound: nothing hands lines over any more, and no wait would end.
        return replaced;
    }
    // The host frees what its sink uses once this returns: the lines it was
    // set for are handed to it first, and a call of it in flight ends.
    if (queuedFor(replaced) && startThread()) {
        wake_->notify_one();
    }
    // A pump that the sink's start or stop joins cannot wait for that call.
    const bool libraryThread = t_libraryThread;
    auto joinedFromTheSink = [&] { return libraryThread && turnInSink_ && inFlight_ == replaced; };
    // One bound for all of it: the sink is the host's code, and may wait for
    // a lock that the caller holds around this very call.
    const Clock::duration bound = sinkChangeBound_;
    const bool done = idle_->wait_until(lock, Clock::now() + bound, [&] {
        return (!queuedFor(replaced) && inFlight_ != replaced) || joinedFromTheSink();
    });
    if (joinedFromTheSink()) {
        handQueuedLinesOn();
        return replaced;
    }
    if (done) {
        return replaced;
    }
    // At the bound no new call of it begins: the lines still queued for it
    // are counted as dropped.
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->sink != replaced) {
            ++it;
            continue;
        }
        ++dropped_[it->level];
        if (--queuedByLevel_[it->level] == 0) {
            queuedByLevel_.erase(it->level);
        }
        it = queue_.erase(it);
    }
    // The bound is one call's: a sink that is merely slow (a line written
    // through to a slow disk) ends its call, and the host may free what it
    // uses once this returns. Only a call that has itself run for the bound
    // (one waiting for a lock the caller holds around this very call, which
    // no wait can end) is left running.
    if (inFlight_ == replaced) {
        idle_->wait_until(lock, inFlightSince_ + bound, [&] { return inFlight_ != replaced || joinedFromTheSink(); });
    }
    if (joinedFromTheSink()) {
        handQueuedLinesOn();
        return replaced;
    }
    if (inFlight_ == replaced && Warning >= level_.load(std::memory_order_relaxed)) {
        // Not waited for any more: the host learns that it may still run.
        std::string line = prefix(Warning, LogSite{__FILE__, __LINE__}) +
                           fmt::format("log sink replaced while a call of the replaced sink still runs after {} ms; it "
                                       "is not waited for, and no new call of it begins",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
        if (sink == nullptr) {
            writeElsewhere(line);
        } else {
            enqueue(Warning, std::move(line), sink);
            wake_->notify_one();
        }
    }
    return replaced;
}

SdkLogger::TurnInsideSink::TurnInsideSink() : logger_(t_inSink ? t_loggerOf : nullptr) {
    if (logger_ != nullptr) {
        std::lock_guard<std::mutex> lock(logger_->mutex_);
        logger_->turnInSink_ = true;
        logger_->idle_->notify_all();
    }
}

SdkLogger::TurnInsideSink::~TurnInsideSink() {
    if (logger_ != nullptr) {
        std::lock_guard<std::mutex> lock(logger_->mutex_);
        logger_->turnInSink_ = false;
    }
}

bool SdkLogger::queuedFor(LogSink sink) const {
    return std::any_of(queue_.begin(), queue_.end(), [sink](const QueuedLine &line) { return line.sink == sink; });
}

void SdkLogger::endFrom(std::thread::id thread) {
    ending_ = true;
    endingThread_ = thread;
}

bool SdkLogger::handOverWithin(std::unique_lock<std::mutex> &lock, bool last) {
    finishing_ = last;
    lastLineTaken_ = false;
    handOverBy_ = Clock::now() + (last ? kEndBudget : kBeforeTheEndBudget);
    const Clock::time_point bound = *handOverBy_ + kEndGrace;
    wake_->notify_all();
    const bool done =
        idle_->wait_until(lock, bound, [&] { return last ? threadEnded_ : !handOverBy_ && !delivering_; });
    if (!done) {
        // Inside a call of the sink still: what is left is counted, and
        // nothing waits for that thread any more.
        stuck_ = true;
        handOverBy_.reset();
        countQueued(notDelivered_);
    }
    return done;
}

void SdkLogger::finish(bool processEnding) {
    std::unique_lock<std::mutex> lock(mutex_);
    endFrom(std::this_thread::get_id());
    bool ended = false;
    if (t_loggerOf != this && thread_ && !stuck_) {
        ended = handOverWithin(lock, true);
    }
    if (!ended) {
        // From inside the sink (exit() there), with a thread that is inside
        // it still, or with none (one could not be started): what is left is
        // counted here, where the sink cannot take the count, and the thread
        // hands nothing more over.
        countQueued(notDelivered_);
        if (!lastLineTaken_) {
            lastLineTaken_ = true;
            const std::string last = lastLine();
            if (!last.empty()) {
                writeElsewhere(last);
            }
        } else if (!lastLineInFlight_.empty()) {
            // The thread took the last line but has not come back from the
            // sink with it: on a machine too busy to wake that thread the
            // process may end before the sink writes it, and the count would
            // be lost. The log's other place has it in any case.
            writeElsewhere(lastLineInFlight_);
            lastLineInFlight_.clear();
        }
        stop_ = true;
        wake_->notify_all();
    }
    handOverBy_.reset();
    finishing_ = false;
    if (processEnding) {
        // A thread that did not end is left to the process's end, which is
        // near; nothing starts another one.
        closed_ = true;
        if (ended) {
            joinThread(lock);
        }
        return;
    }
    joinThread(lock);
    ending_ = stuck_ = lastLineTaken_ = stop_ = false;
    lastLineInFlight_.clear();
}

void SdkLogger::joinThread(std::unique_lock<std::mutex> &lock) {
    std::unique_ptr<std::thread> thread = std::move(thread_);
    if (!thread) {
        return;
    }
    stop_ = true;
    wake_->notify_all();
    lock.unlock();
    if (thread->get_id() == std::this_thread::get_id()) {
        leaveBehind(thread); // cannot wait for itself
    } else {
        thread->join();
    }
    lock.lock();
    threadEnded_ = false;
    stop_ = false;
}

void SdkLogger::closeFile() {
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
}

bool SdkLogger::fileEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileEnabled_;
}

bool SdkLogger::fileOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ >= 0;
}

std::u16string SdkLogger::filePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filePath_;
}

void SdkLogger::open(const char16_t *folder) {
    // Asked before the lock: the system's lock is never taken inside the
    // logger's (a fork takes them in the other order).
    std::u16string dir;
    if (folder) {
        dir = folder;
    } else {
        char16_t buffer[260] = {};
        DWORD n = sim::GetModuleFileNameW(nullptr, buffer, 260);
        dir = fromUtf8((fs::path(toUtf8(std::u16string(buffer, n))).parent_path() / "logs").string());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    fs::path dirPath = fs::absolute(fs::path(toUtf8(dir)), ec);
    std::string reason;
    sim::Folder folderHandle = sim::Folder::openPrivate(dirPath, &reason);
    openIn(folderHandle, dir, reason);
}

void SdkLogger::open(sim::Folder folder, const fs::path &shown, const std::string &refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    openIn(folder, fromUtf8(shown.string()), refusal);
}

void SdkLogger::openIn(const sim::Folder &folder, const std::u16string &shown, const std::string &refusal) {
    fileEnabled_ = true;
    if (!folder) {
        sim::OutputDebugStringW(
            (u"Failed to create log directory: " + shown + u". Error: " + fromUtf8(refusal) + u"\n").c_str());
        fileEnabled_ = false;
        return;
    }
    removeOldFiles(folder);

    SYSTEMTIME t{};
    sim::GetLocalTime(&t);
    std::string name = fmt::format("{}{:04}{:02}{:02}{:02}{:02}{:02}{}", "Halcydsdk_", t.wYear, t.wMonth, t.wDay,
                                   t.wHour, t.wMinute, t.wSecond, ".txt");
    fs::path path = folder.path() / name;
    closeFile();
    // Appended to: the line ends are written as CR LF by write() itself.
    std::string reason;
    file_ = folder.openFile(name, O_WRONLY | O_CREAT | O_APPEND, &reason);
    if (file_ >= 0) {
        if (::lseek(file_, 0, SEEK_END) == 0) {
            writeAll("\xEF\xBB\xBF", 3);
        }
        filePath_ = fromUtf8(path.string());
    } else {
        sim::OutputDebugStringW(
            (u"Failed to open log file: " + fromUtf8(path.string()) + u". Error: " + fromUtf8(reason)).c_str());
        fileEnabled_ = false;
    }
}

void SdkLogger::writeAll(const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(file_, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // a full disk loses the line, not the host
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Listed and removed through the open folder: whatever its path leads to
// now, nothing elsewhere is touched, and only this user's plain files go.
void SdkLogger::removeOldFiles(const sim::Folder &folder) {
    int listFd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (list == nullptr) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        return;
    }
    struct Old {
        std::string name;
        struct timespec written;
    };
    std::vector<Old> found;
    const std::string prefix = "Halcydsdk_", suffix = ".txt";
    while (const dirent *entry = ::readdir(list)) {
        std::string name = entry->d_name;
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            found.push_back({name, st.st_mtim});
        }
    }
    ::closedir(list);
    if (found.size() <= 6) {
        return;
    }
    std::stable_sort(found.begin(), found.end(), [](const Old &a, const Old &b) {
        return a.written.tv_sec != b.written.tv_sec ? a.written.tv_sec < b.written.tv_sec
                                                    : a.written.tv_nsec < b.written.tv_nsec;
    });
    for (std::size_t i = 0; i + 6 < found.size(); ++i) {
        if (::unlinkat(folder.fd(), found[i].name.c_str(), 0) != 0) {
            std::error_code rc(errno, std::generic_category());
            std::string text = fmt::format("Failed to delete old log file: {}. Error: {} - {}\n",
                                           (folder.path() / found[i].name).string(), rc.value(), rc.message());
            sim::OutputDebugStringW(fromUtf8(text).c_str());
        }
    }
}

std::string SdkLogger::prefix(std::int32_t level, const LogSite &site) const {
    SYSTEMTIME t{};
    sim::GetLocalTime(&t);
    const char *file = site.file ? site.file : "";
    const char *base = file;
    for (const char *p = file; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}][{:05}][{}][{}:{}] ", t.wYear, t.wMonth, t.wDay,
                       t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, sim::GetCurrentThreadId(), logLevelName(level),
                       base, site.line);
}

void SdkLogger::write(std::int32_t level, std::string line) {
    std::unique_lock<std::mutex> lock(mutex_);
    const LogSink sink = sink_.load();
    // Once the end began, the lines of the thread that ends the process (or
    // unloads the library) are the ones handed over, with those of the
    // library's threads that it stops and joins; the other threads' are
    // counted, up to the last line.
    const bool late = ending_ && std::this_thread::get_id() != endingThread_ && !t_libraryThread && !closed_ && !stuck_;
    const bool counted = closed_ || stuck_ || (finishing_ && lastLineTaken_) || late;
    if (counted) {
        if (sink == nullptr) {
            writeElsewhere(line);
        } else if (!closed_ && !lastLineTaken_) {
            // Not the sink's fault when it came too late for the end.
            ++(late ? lateForTheEnd_ : notDelivered_)[level];
        }
        return;
    }
    if (sink == nullptr && queue_.empty() && !delivering_) {
        writeElsewhere(line); // nothing before it waits: its place takes it now
        return;
    }
    enqueue(level, std::move(line), sink);
    if (startThread()) {
        wake_->notify_one();
    }
}

void SdkLogger::enqueue(std::int32_t level, std::string line, LogSink sink) {
    if (queue_.size() >= kMaxQueuedLines) {
        // The sink has not kept up: the oldest line of the lowest level gives
        // way, so a warning or an error outlives any number of debug lines.
        const std::int32_t lowest = queuedByLevel_.begin()->first;
        if (level < lowest) {
            ++dropped_[level];
            return;
        }
        dropOldest(lowest, dropped_);
    }
    queue_.push_back({level, std::move(line), std::this_thread::get_id(), ending_, sink});
    ++queuedByLevel_[level];
}

void SdkLogger::dropOldest(std::int32_t level, LevelCounts &into) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedLine &l) { return l.level == level; });
    if (it == queue_.end()) {
        return;
    }
    queue_.erase(it);
    if (--queuedByLevel_[level] == 0) {
        queuedByLevel_.erase(level);
    }
    ++into[level];
}

SdkLogger::QueuedLine SdkLogger::takeFront() {
    QueuedLine line = std::move(queue_.front());
    queue_.pop_front();
    if (--queuedByLevel_[line.level] == 0) {
        queuedByLevel_.erase(line.level);
    }
    return line;
}

void SdkLogger::countQueued(LevelCounts &into) {
    for (const auto &line : queue_) {
        ++into[line.level];
    }
    queue_.clear();
    queuedByLevel_.clear();
}

bool SdkLogger::startThread() {
    if (thread_ && threadEnded_) {
        std::unique_ptr<std::thread> ended = std::move(thread_);
        ended->join(); // it has returned already
        threadEnded_ = false;
        stop_ = false;
    }
    if (thread_) {
        return true;
    }
    try {
        thread_ = std::make_unique<std::thread>([this] { run(); });
    } catch (...) {
        return false; // the lines wait for the next one
    }
    return true;
}

void SdkLogger::run() {
    t_loggerOf = this;
    t_forksAtStart = g_forks.load();
    // Started by whichever thread logged first, a time-critical pump maybe:
    // handing lines over is ordinary work, and no host's signal lands here.
    sched_param ordinary{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &ordinary);
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (handOverBy_) {
            makeRoomBefore(*handOverBy_);
            if (queue_.empty()) {
                if (finishing_) {
                    if (!sendLastLine(lock)) {
                        return;
                    }
                    break;
                }
                handOverBy_.reset();
                idle_->notify_all();
                continue;
            }
        } else if (queue_.empty()) {
            if (!dropped_.empty()) {
                if (!reportDrops(lock)) {
                    return;
                }
                continue;
            }
            idle_->notify_all();
            wake_->wait(lock);
            continue;
        }
        QueuedLine line = takeFront();
        if (!deliver(lock, line.level, line.text, line.sink)) {
            return;
        }
        if (!handOverBy_ && dropReportDue(Clock::now()) && !reportDrops(lock)) {
            return;
        }
    }
    threadEnded_ = true;
    idle_->notify_all();
}

bool SdkLogger::deliver(std::unique_lock<std::mutex> &lock, std::int32_t level, const std::string &text, LogSink sink) {
    if (sink == nullptr) {
        writeElsewhere(text);
        return true;
    }
    delivering_ = true;
    inFlight_ = sink;
    inFlightSince_ = Clock::now();
    lock.unlock();
    const Clock::time_point begun = Clock::now();
    t_inSink = true;
    try {
        sink(level, text.c_str(), static_cast<std::uint32_t>(text.size()));
    } catch (...) {
    }
    t_inSink = false;
    const Clock::duration took = Clock::now() - begun;
    if (forkedSince()) {
        return false; // the sink forked, and this is the child: not its logger's thread
    }
    lock.lock();
    delivering_ = false;
    inFlight_ = nullptr;
    sinkCost_ = sinkCost_ == Clock::duration::zero() ? took : (sinkCost_ * 3 + took) / 4;
    // For flush at an empty queue, and for a change of the sink at each line.
    idle_->notify_all();
    return true;
}

bool SdkLogger::dropReportDue(Clock::time_point now) const {
    // When the sink caught up, or once a second while it does not.
    return !dropped_.empty() && (queue_.empty() || now - lastDropReport_ >= std::chrono::seconds(1));
}

bool SdkLogger::reportDrops(std::unique_lock<std::mutex> &lock) {
    LevelCounts counts;
    counts.swap(dropped_);
    lastDropReport_ = Clock::now();
    if (Warning < level_.load(std::memory_order_relaxed)) {
        return true;
    }
    std::uint64_t total = 0;
    const std::string levels = countsByLevel(counts, total);
    return deliver(lock, Warning,
                   prefix(Warning, LogSite{__FILE__, __LINE__}) +
                       fmt::format("{} log lines dropped ({}): the log sink did not keep up with them", total, levels),
                   sink_.load());
}

void SdkLogger::makeRoomBefore(Clock::time_point deadline) {
    // Planned again before every line, at the sink's pace so far: a sink
    // that slows down makes the lines that matter least give way, not the
    // newest. Past the deadline the plan takes half the grace, then the
    // rest is counted, so that the last line still comes within the bound.
    const Clock::time_point now = Clock::now();
    const Clock::time_point cutOff = deadline + kEndGrace / 2;
    if (now >= cutOff) {
        countQueued(notDelivered_);
        return;
    }
    // Half as much again as the pace so far: a busy machine slows the sink
    // now and then, and a plan that ran out of time would lose the lines it
    // chose to keep, the gravest and newest, last.
    const Clock::duration cost = sinkCost_ + sinkCost_ / 2;
    if (sink_.load() == nullptr || cost <= Clock::duration::zero()) {
        return; // the file, or a sink that never took long, takes what is left at once
    }
    // What the sink can take by then, and a last line after the unload's.
    const Clock::duration left = (now < deadline ? deadline : cutOff) - now;
    auto fits = static_cast<std::size_t>(std::max<Clock::rep>(left / cost - (finishing_ ? 1 : 0), 0));
    // A call of the sink that ran long late in the hand-over leaves too
    // little for one more line by the plan's pace, but the line that matters
    // most (the ending call's newest) still gets the grace when it, and the
    // last line after it, can be through before the hand-over's wait ends.
    if (fits == 0 && now + cost * (finishing_ ? 2 : 1) <= deadline + kEndGrace) {
        fits = 1;
    }
    if (queue_.size() <= fits) {
        return;
    }
    // The rest gives way: the other threads' lines before those of the
    // thread that ends (its last calls explain the end), lower levels before
    // higher ones, the oldest first; of the lines the end itself logs, the
    // newest first (its first line says that the library goes).
    std::vector<std::size_t> order(queue_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto rank = [&](std::size_t i) {
        const QueuedLine &line = queue_[i];
        const auto age = static_cast<std::ptrdiff_t>(i);
        return std::make_tuple(line.writer == endingThread_ ? 1 : 0, line.level, line.ofTheEnd ? -age : age);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    // Only the lines before the oldest one that fits give way now: the plan
    // at the next line may find the sink faster again, and then the lines
    // after it that matter less still go (a pace that spiked once must not
    // cost the last calls' lines).
    std::size_t firstKept = queue_.size();
    for (std::size_t k = queue_.size() - fits; k < queue_.size(); ++k) {
        firstKept = std::min(firstKept, order[k]);
    }
    for (std::size_t i = 0; i < firstKept; ++i) {
        ++notDelivered_[queue_[i].level];
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(firstKept));
    queuedByLevel_.clear();
    for (const auto &line : queue_) {
        ++queuedByLevel_[line.level];
    }
}

bool SdkLogger::sendLastLine(std::unique_lock<std::mutex> &lock) {
    lastLineTaken_ = true;
    const std::string last = lastLine();
    if (last.empty()) {
        return true;
    }
    lastLineInFlight_ = last;
    if (!deliver(lock, Warning, last, sink_.load())) {
        return false; // a forked child's copy: the mutex is not held
    }
    lastLineInFlight_.clear();
    return true;
}

std::string SdkLogger::lastLine() {
    LevelCounts counts, late;
    counts.swap(notDelivered_);
    late.swap(lateForTheEnd_);
    for (const auto &[level, n] : dropped_) {
        counts[level] += n;
    }
    dropped_.clear();
    if ((counts.empty() && late.empty()) || Warning < level_.load(std::memory_order_relaxed)) {
        return {};
    }
    // Each count with its own reason: a sink that kept up is not blamed for
    // the lines that came after the end had begun.
    std::string reasons;
    std::uint64_t total = 0;
    if (!counts.empty()) {
        const std::string levels = countsByLevel(counts, total);
        reasons = fmt::format("{} log lines not delivered ({}): the log sink did not keep up with them before the "
                              "library was unloaded",
                              total, levels);
    }
    if (!late.empty()) {
        const std::string levels = countsByLevel(late, total);
        reasons += fmt::format("{}{} log lines of other threads not delivered ({}): logged after the library began "
                               "to unload",
                               reasons.empty() ? "" : "; ", total, levels);
    }
    return prefix(Warning, LogSite{__FILE__, __LINE__}) + reasons;
}

void SdkLogger::writeElsewhere(const std::string &line) {
    if (fileEnabled_ && file_ >= 0) {
        std::string whole = line + "\r\n";
        writeAll(whole.data(), whole.size());
        return;
    }
    if (hasConsole_) {
        std::cout << line << '\n';
        std::cout.flush();
        return;
    }
    sim::OutputDebugStringW((fromUtf8(line) + u"\n").c_str());
}

} // namespace halcyd
