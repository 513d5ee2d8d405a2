#include "halcydsdk/sim/driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/state.h"

namespace halcyd::sim {

using detail::get;
using detail::State;
using detail::state;

namespace {

constexpr GUID kPropertySet{0x903EB3CC, 0x7AEF, 0x4FEE, {0xAE, 0x30, 0x09, 0x39, 0x0D, 0x55, 0xB4, 0x91}};
constexpr GUID kPcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

enum class Kind { Event, Filter, Wait };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Kind kind;
};

// One thread inside WaitForMultipleObjects: woken only by the events it waits on.
struct Waiter {
    std::condition_variable wake;
};

struct Event : Handle {
    Event(bool manual, bool initial) : Handle(Kind::Event), manualReset(manual), signaled(initial) {}
    bool manualReset;
    bool signaled;
    int waiters = 0;
    std::uint64_t consumed = 0;
    std::vector<Waiter *> waiting;
};

// All events share one lock: waits are few and short here. Each waiting
// thread has a condition of its own, so setting an event wakes only the
// threads waiting on it (the pumps run every 10 ms: a condition shared by
// every wait woke all library threads at each event, and each wait woke them
// again on its way in and out).
std::mutex &eventMutex() {
    static auto *m = new std::mutex;
    return *m;
}
// Tests watch waits come and go (driverTick): only then are they told.
std::condition_variable &observerCv() {
    static auto *cv = new std::condition_variable;
    return *cv;
}
int g_observers = 0; // guarded by eventMutex()

void notifyObserversLocked() {
    if (g_observers > 0) {
        observerCv().notify_all();
    }
}

void setLocked(Event *e) {
    e->signaled = true;
    for (Waiter *w : e->waiting) {
        w->wake.notify_one();
    }
    notifyObserversLocked();
}

struct Filter : Handle {
    explicit Filter(std::int32_t f) : Handle(Kind::Filter), flow(f) {}
    std::int32_t flow;
};

struct WaitState {
    HANDLE object = nullptr;
    WAITORTIMERCALLBACK callback = nullptr;
    void *context = nullptr;
    DWORD flags = 0;
    Event cancel{true, false};
    std::thread thread;
    std::atomic<bool> finished{false}; // its thread has left the callback for good
};

struct WaitHandle : Handle {
    WaitHandle() : Handle(Kind::Wait) {}
    std::shared_ptr<WaitState> state;
};

struct Side {
    HANDLE dataEvent = nullptr;
    HANDLE stateEvent = nullptr;
    bool streamOpen = false;
    std::uint32_t bufferBytes = 19200;
    std::uint32_t freeBytes = 1920;
    std::uint32_t usedBytes = 0;
    std::uint32_t active = 1;
    std::uint32_t chunk = 1920; // speaker bytes per read
    WAVEFORMATEXTENSIBLE format{};
    std::deque<std::int64_t> transferred;
    std::vector<DriverRequest> requests;
    std::uint32_t phase = 0;
};

struct Driver {
    std::mutex mutex;
    Side sides[2];
    std::set<std::uint32_t> failing;
    std::vector<std::uint8_t> micBytes;
    std::uint64_t micCount = 0;
    // The pacing thread of a host's streams. It serves run `tickerRun`; a
    // stop moves a new number in, takes the thread and joins it.
    std::thread ticker;
    std::uint64_t tickerRun = 0;
    std::condition_variable tickerWake;
};

Driver &driver() {
    static auto *d = new Driver; // outlives every library thread
    return *d;
}

WAVEFORMATEXTENSIBLE expectedFormat() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = 0xFFFE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nAvgBytesPerSec = 192000;
    f.Format.nBlockAlign = 4;
    f.Format.wBitsPerSample = 16;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = 3;
    f.SubFormat = kPcm;
    return f;
}

void signal(HANDLE h) {
    if (h != nullptr) {
        SetEvent(h);
    }
}

// In a host (real clock) the driver paces open streams every 10 ms, for as
// long as the library has data events with it: the last one closed, or the
// system unloaded, stops the ticker and waits for it.
void tick(std::uint64_t run) {
    Driver &d = driver();
    std::unique_lock<std::mutex> lock(d.mutex);
    while (!d.tickerWake.wait_for(lock, std::chrono::milliseconds(10), [&] { return d.tickerRun != run; })) {
        for (auto &side : d.sides) {
            if (side.streamOpen) {
                signal(side.dataEvent);
            }
        }
    }
}

void startTickerLocked(Driver &d) {
    if (d.ticker.joinable() || virtualClock()) {
        return;
    }
    const std::uint64_t run = ++d.tickerRun;
    d.ticker = std::thread([run] { tick(run); });
}

// Called without the driver lock: the ticker takes it on every beat.
void stopTicker(bool onlyWhenIdle) {
    Driver &d = driver();
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.ticker.joinable() || (onlyWhenIdle && (d.sides[0].dataEvent || d.sides[1].dataEvent))) {
            return;
        }
        ++d.tickerRun;
        ending = std::move(d.ticker);
    }
    d.tickerWake.notify_all();
    ending.join();
}

// Waits whose thread could not be joined when they were unregistered (the
// non-blocking form, or a wait that ends itself from its own callback). The
// system owns them, as the host's thread pool does, and joins them: the
// finished ones at each registration, all of them at the next blocking
// unregistration from a thread that is no wait's, and when it unloads.
struct RetiredWaits {
    std::mutex mutex;
    std::vector<std::shared_ptr<WaitState>> waits;
};

RetiredWaits &retiredWaits() {
    static auto *r = new RetiredWaits; // outlives every library thread
    return *r;
}

void retire(const std::shared_ptr<WaitState> &wait) {
    RetiredWaits &r = retiredWaits();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.waits.push_back(wait);
}

void joinRetiredWaits(bool finishedOnly) {
    RetiredWaits &r = retiredWaits();
    std::vector<std::shared_ptr<WaitState>> joining;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto keep = std::stable_partition(r.waits.begin(), r.waits.end(), [&](const auto &wait) {
            return wait->thread.get_id() == std::this_thread::get_id() || (finishedOnly && !wait->finished);
        });
        std::move(keep, r.waits.end(), std::back_inserter(joining));
        r.waits.erase(keep, r.waits.end());
    }
    for (auto &wait : joining) {
        wait->thread.join();
    }
}

// What this system's threads need when it unloads: none of them may run its
// code afterwards.
struct ThreadsOwner {
    pid_t process = ::getpid();
    ~ThreadsOwner() {
        // A child forked without exec has none of these threads, only copies
        // of their state, whose lock one of them may have held at the fork:
        // waiting for them there would never end, and there is nothing to join.
        if (::getpid() != process) {
            return;
        }
        stopTicker(false);
        joinRetiredWaits(false);
    }
} g_threadsOwner;

} // namespace

void ownThreadsInChild() {
    // The records of the parent's threads stay reachable and are never
    // joined; the child's own threads are joined as its parent's were.
    struct Parents {
        std::vector<std::thread> tickers;
        std::vector<std::shared_ptr<WaitState>> waits;
    };
    static auto *parents = new Parents;
    Driver &d = driver();
    if (d.ticker.joinable()) {
        parents->tickers.push_back(std::move(d.ticker));
    }
    RetiredWaits &r = retiredWaits();
    std::move(r.waits.begin(), r.waits.end(), std::back_inserter(parents->waits));
    r.waits.clear();
    g_threadsOwner.process = ::getpid();
}

void holdDriverForFork() {
    // In the order the driver takes them itself: its record, then the events.
    driver().mutex.lock();
    eventMutex().lock();
    retiredWaits().mutex.lock();
}

void releaseDriverAfterFork() {
    retiredWaits().mutex.unlock();
    eventMutex().unlock();
    driver().mutex.unlock();
}

namespace detail {

void applyDriverConfig(State &, const nlohmann::json &cfg) {
    Driver &d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto section = get<nlohmann::json>(cfg, "driver", nlohmann::json::object());
    const char *names[] = {"speaker", "microphone"};
    for (int flow = 0; flow < 2; ++flow) {
        Side side;
        side.format = expectedFormat();
        auto s = get<nlohmann::json>(section, names[flow], nlohmann::json::object());
        side.bufferBytes = get<std::uint32_t>(s, "bufferBytes", 19200);
        side.freeBytes = get<std::uint32_t>(s, "freeBytes", 1920);
        side.active = get<std::uint32_t>(s, "active", 1);
        side.chunk = get<std::uint32_t>(s, "chunk", 1920);
        side.format.Format.cbSize = get<WORD>(s, "cbSize", 22);
        side.format.dwChannelMask = get<DWORD>(s, "channelMask", 3);
        side.streamOpen = get<bool>(s, "streamOpen", false);
        d.sides[flow] = side;
    }
    d.failing.clear();
    for (const auto &id : get<nlohmann::json>(section, "failRequests", nlohmann::json::array())) {
        d.failing.insert(id.get<std::uint32_t>());
    }
    d.micBytes.clear();
    d.micCount = 0;
}

} // namespace detail

HANDLE CreateEventW(void *, BOOL manualReset, BOOL initialState, const char16_t *) {
    return new Event(manualReset != FALSE, initialState != FALSE);
}

BOOL SetEvent(HANDLE h) {
    auto *e = static_cast<Handle *>(h);
    if (e == nullptr || e == INVALID_HANDLE_VALUE || e->kind != Kind::Event) {
        SetLastError(6); // invalid handle
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(eventMutex());
    setLocked(static_cast<Event *>(e));
    return TRUE;
}

BOOL CloseHandle(HANDLE h) {
    auto *handle = static_cast<Handle *>(h);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        SetLastError(6);
        return FALSE;
    }
    int closedChannel = -1;
    if (handle->kind == Kind::Event) {
        // The driver forgets an event the library closes.
        Driver &d = driver();
        std::lock_guard<std::mutex> lock(d.mutex);
        for (int flow = 0; flow < 2; ++flow) {
            Side &side = d.sides[flow];
            if (side.dataEvent == h) {
                side.dataEvent = nullptr;
                closedChannel = flow;
            }
            if (side.stateEvent == h) {
                side.stateEvent = nullptr;
            }
        }
    }
    // Outside the driver lock: the hardware's own thread signals under it.
    if (AudioHardware *hw = detail::hardware(); hw && closedChannel >= 0) {
        hw->closeChannel(closedChannel);
    }
    if (handle->kind == Kind::Event) {
        stopTicker(true);
    }
    delete handle;
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD timeoutMs) {
    if (count == 0 || handles == nullptr || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<Event *> events;
    for (DWORD i = 0; i < count; ++i) {
        auto *h = static_cast<Handle *>(handles[i]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE || h->kind != Kind::Event) {
            SetLastError(6);
            return WAIT_FAILED;
        }
        events.push_back(static_cast<Event *>(h));
    }
    Waiter self;
    std::unique_lock<std::mutex> lock(eventMutex());
    for (Event *e : events) {
        ++e->waiters;
        e->waiting.push_back(&self);
    }
    notifyObserversLocked();
    DWORD result = WAIT_TIMEOUT;
    auto ready = [&] {
        for (DWORD i = 0; i < count; ++i) {
            if (events[i]->signaled) {
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    if (timeoutMs == INFINITE) {
        self.wake.wait(lock, ready);
    } else {
        self.wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    for (Event *e : events) {
        --e->waiters;
        e->waiting.erase(std::find(e->waiting.begin(), e->waiting.end(), &self));
    }
    if (result != WAIT_TIMEOUT) {
        Event *e = events[result - WAIT_OBJECT_0];
        if (!e->manualReset) {
            e->signaled = false;
        }
        ++e->consumed;
    }
    notifyObserversLocked();
    return result;
}

namespace {
thread_local WaitState *t_waitThread = nullptr;
}

BOOL RegisterWaitForSingleObject(HANDLE *wait, HANDLE object, WAITORTIMERCALLBACK callback, void *context,
                                 DWORD timeoutMs, DWORD flags) {
    auto *h = static_cast<Handle *>(object);
    if (wait == nullptr || callback == nullptr || h == nullptr || h->kind != Kind::Event || timeoutMs != INFINITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    joinRetiredWaits(true);
    auto *handle = new WaitHandle;
    auto st = std::make_shared<WaitState>();
    st->object = object;
    st->callback = callback;
    st->context = context;
    st->flags = flags;
    handle->state = st;
    st->thread = std::thread([st] {
        t_waitThread = st.get();
        HANDLE list[2] = {static_cast<Handle *>(&st->cancel), st->object};
        for (;;) {
            DWORD r = WaitForMultipleObjects(2, list, FALSE, INFINITE);
            if (r != WAIT_OBJECT_0 + 1) {
                break;
            }
            st->callback(st->context, false);
            if (st->flags & WT_EXECUTEONLYONCE) {
                break;
            }
        }
        t_waitThread = nullptr;
        st->finished = true;
    });
    *wait = handle;
    return TRUE;
}

BOOL UnregisterWait(HANDLE wait) {
    auto *h = static_cast<WaitHandle *>(wait);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Returns at once; the callback may still run, and its thread is joined later.
    SetEvent(&h->state->cancel);
    retire(h->state);
    delete h;
    joinRetiredWaits(true);
    return TRUE;
}

BOOL UnregisterWaitBlocking(HANDLE wait) {
    auto *h = static_cast<WaitHandle *>(wait);
    if (h == nullptr || t_waitThread == h->state.get()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetEvent(&h->state->cancel);
    h->state->thread.join();
    delete h;
    // A wait thread joins none of the others: two could wait for each other.
    joinRetiredWaits(t_waitThread != nullptr);
    return TRUE;
}

BOOL SetThreadPriority(int priority) {
    if (priority != THREAD_PRIORITY_TIME_CRITICAL) {
        return TRUE;
    }
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0) {
        SetLastError(rc == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateFileW(const char16_t *path, DWORD access, DWORD, void *, DWORD disposition, DWORD, HANDLE) {
    if (path == nullptr || disposition != OPEN_EXISTING || access == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::int32_t flow = -1;
    {
        State &s = state();
        detail::SettledLock lock(s);
        for (const auto &e : s.endpoints) {
            auto it = e.props.find("filterPath");
            if (e.appearAt == 0 && it != e.props.end() && !e.owner.empty()) {
                auto at = it->second.find(u"\\\\?\\");
                if (at != std::u16string::npos && it->second.substr(at) == path) {
                    flow = e.flow;
                }
            }
        }
    }
    if (flow < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return new Filter(flow);
}

namespace {

void putStatus(const Side &side, std::int32_t transferred, void *out) {
    std::uint32_t fields[6] = {
        static_cast<std::uint32_t>(transferred), side.bufferBytes, side.freeBytes, side.usedBytes, side.active, 0};
    std::memcpy(out, fields, 24);
}

void putHardwareStatus(const HardwareTransfer &t, void *out) {
    std::uint32_t fields[6] = {static_cast<std::uint32_t>(t.moved), t.bufferBytes, t.freeBytes, t.usedBytes, 1, 0};
    std::memcpy(out, fields, 24);
}

} // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                     void *) {
    auto *h = static_cast<Handle *>(device);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || h->kind != Kind::Filter) {
        SetLastError(6);
        return FALSE;
    }
    if (code != IOCTL_KS_PROPERTY || in == nullptr || inSize < 24) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto *bytes = static_cast<const std::uint8_t *>(in);
    GUID set;
    std::uint32_t id, flags;
    std::memcpy(&set, bytes, 16);
    std::memcpy(&id, bytes + 16, 4);
    std::memcpy(&flags, bytes + 20, 4);
    if (set != kPropertySet) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    std::int32_t flow = static_cast<Filter *>(h)->flow;
    if (id > 11 || (id >= 6) != (flow == 1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint32_t op = id % 6;
    std::uint64_t address = 0;
    std::int64_t length = 0;
    if ((op == 0 || op == 4) && inSize >= 40) {
        std::memcpy(&address, bytes + 24, 8);
        std::memcpy(&length, bytes + 32, 8);
    }
    AudioHardware *hw = detail::hardware();
    if (hw && op == 0 && inSize >= 40 && flags == 2 && !hw->openChannel(flow)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    Driver &d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    Side &side = d.sides[flow];
    side.requests.push_back({id, flags, op == 4 ? length : 0});
    if (returned) {
        *returned = 0;
    }
    if (d.failing.count(id)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    auto needOut = [&](DWORD n) {
        if (out == nullptr || outSize < n) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        return true;
    };
    switch (op) {
    case 0: // events
        if (inSize < 40 || flags != 2) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        side.dataEvent = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(address));
        side.stateEvent = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(length));
        if (hw == nullptr) {
            startTickerLocked(d); // real hardware paces its own events
        }
        return TRUE;
    case 1: // reset
        side.phase = 0;
        return TRUE;
    case 2: // status
        if (!needOut(24)) {
            return FALSE;
        }
        if (hw) {
            HardwareTransfer t;
            if (!hw->status(flow, t)) {
                SetLastError(ERROR_GEN_FAILURE);
                return FALSE;
            }
            putHardwareStatus(t, out);
            return TRUE;
        }
        putStatus(side, 0, out);
        return TRUE;
    case 3: // format
        if (!needOut(40)) {
            return FALSE;
        }
        std::memcpy(out, &side.format, 40);
        return TRUE;
    case 4: { // data: speaker read or microphone write
        if (!needOut(24) || inSize < 40 || address == 0 || length < 0) {
            if (address == 0 || length < 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
            }
            return FALSE;
        }
        auto *buffer = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(address));
        if (hw) {
            HardwareTransfer t;
            if (!hw->transfer(flow, buffer, length, t)) {
                SetLastError(ERROR_GEN_FAILURE);
                return FALSE;
            }
            putHardwareStatus(t, out);
            return TRUE;
        }
        std::int64_t moved;
        if (flow == 1) {
            moved = length;
            std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(length), (1u << 20) - d.micBytes.size());
            d.micBytes.insert(d.micBytes.end(), buffer, buffer + keep);
            d.micCount += static_cast<std::uint64_t>(length);
        } else {
            moved = std::min<std::int64_t>(length, side.chunk);
            for (std::int64_t i = 0; i < moved; ++i) {
                buffer[i] = static_cast<std::uint8_t>(side.phase++ & 0xFF);
            }
        }
        if (!side.transferred.empty()) {
            moved = side.transferred.front();
            side.transferred.pop_front();
        }
        putStatus(side, static_cast<std::int32_t>(moved), out);
        return TRUE;
    }
    case 5: { // state
        if (!needOut(4)) {
            return FALSE;
        }
        bool open = hw ? hw->streamOpen(flow) : side.streamOpen;
        std::int32_t value = open ? 5 : 0;
        std::memcpy(out, &value, 4);
        return TRUE;
    }
    }
    return FALSE;
}

std::vector<DriverRequest> driverRequests(std::int32_t flow) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    return driver().sides[flow == 1 ? 1 : 0].requests;
}

void clearDriverRequests() {
    std::lock_guard<std::mutex> lock(driver().mutex);
    for (auto &side : driver().sides) {
        side.requests.clear();
    }
}

std::vector<std::uint8_t> microphoneBytes() {
    std::lock_guard<std::mutex> lock(driver().mutex);
    return driver().micBytes;
}

std::uint64_t microphoneByteCount() {
    std::lock_guard<std::mutex> lock(driver().mutex);
    return driver().micCount;
}

void openStream(std::int32_t flow, bool open) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    Side &side = driver().sides[flow == 1 ? 1 : 0];
    side.streamOpen = open;
    signal(side.stateEvent);
}

bool driverTick(std::int32_t flow) {
    Event *e = nullptr;
    {
        std::lock_guard<std::mutex> lock(driver().mutex);
        e = static_cast<Event *>(driver().sides[flow == 1 ? 1 : 0].dataEvent);
        if (e == nullptr) {
            return false;
        }
        std::lock_guard<std::mutex> events(eventMutex());
        setLocked(e);
        // The driver lock is held while the pump works, so release it by waiting below.
    }
    std::unique_lock<std::mutex> events(eventMutex());
    ++g_observers;
    // Handled: the event was taken and a thread waits on it again.
    bool handled =
        observerCv().wait_for(events, std::chrono::seconds(5), [&] { return !e->signaled && e->waiters > 0; });
    --g_observers;
    return handled;
}

void signalDriverEvent(std::int32_t flow, DriverEvent event) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    Side &side = driver().sides[flow == 1 ? 1 : 0];
    signal(event == DriverEvent::Data ? side.dataEvent : side.stateEvent);
}

void driverSignal(std::int32_t flow) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    signal(driver().sides[flow == 1 ? 1 : 0].dataEvent);
}

void scriptTransferred(std::int32_t flow, std::vector<std::int64_t> values) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    auto &q = driver().sides[flow == 1 ? 1 : 0].transferred;
    q.assign(values.begin(), values.end());
}

void setDriverStatus(std::int32_t flow, std::uint32_t bufferBytes, std::uint32_t freeBytes, std::uint32_t active) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    Side &side = driver().sides[flow == 1 ? 1 : 0];
    side.bufferBytes = bufferBytes;
    side.freeBytes = freeBytes;
    side.active = active;
}

void failDriverRequest(std::uint32_t id, bool fail) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    if (fail) {
        driver().failing.insert(id);
    } else {
        driver().failing.erase(id);
    }
}

int dataWaiters(std::int32_t flow) {
    std::lock_guard<std::mutex> lock(driver().mutex);
    auto *e = static_cast<Event *>(driver().sides[flow == 1 ? 1 : 0].dataEvent);
    if (e == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> events(eventMutex());
    return e->waiters;
}

} // namespace halcyd::sim
