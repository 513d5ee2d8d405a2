/*
 * Carries audio between the driver's two channels and the callback tables the host registers.
 * openChannel opens the microphone channel, then the speaker channel, checks each format and
 * starts one pump thread per direction. The microphone pump asks the host for bytes and writes
 * them to the driver; the speaker pump reads from the driver and hands bytes to the host. State
 * events arrive through separate entry functions and go to the device event sink. Calls to the
 * host hold a counted registration, which lets a sink be replaced while it is in use. closeChannel
 * joins the pumps before it closes the channels they use.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "halcydsdk/channel.h"
#include "halcydsdk/endpoints.h"
#include "halcydsdk/interfaces.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/driver.h"
#include "halcydsdk/sim/sim.h"

namespace halcyd {

namespace {

// The first microphone chunk may be twice as large as the later ones. The smallest accepted buffer
// equals it, so that chunk fits; raise one and the other must follow.
constexpr std::uint32_t kFirstMicrophoneChunk = 3840;
constexpr std::uint32_t kLargestMicrophoneChunk = 1920;
constexpr std::uint32_t kSmallestMicrophoneBuffer = 3840;

// Registrations this thread is calling through right now. A plain array: a
// thread-local with a destructor would pin the library against unloading.
constexpr int kMaxNestedCalls = 4;
thread_local const SinkRegistration *t_calls[kMaxNestedCalls];
thread_local int t_callDepth = 0;

// The depth keeps counting past the array, so the loop needs both bounds: at depth 5 only slots 0
// to 3 hold a registration.
bool callingThrough(const SinkRegistration *r) {
    for (int i = 0; i < t_callDepth && i < kMaxNestedCalls; ++i) {
        if (t_calls[i] == r) {
            return true;
        }
    }
    return false;
}
// Set on the pump and wait threads: they must not stop the library.
thread_local bool t_libraryThread = false;

// Holds a registration for the length of one host call.
class SinkCall {
public:
    // An empty slot gives a null registration and leaves the depth alone. Otherwise the depth
    // rises even when the array is full, to balance the decrement in the destructor.
    explicit SinkCall(SinkSlot &slot) : slot_(slot), reg_(slot.acquire()) {
        if (reg_) {
            if (t_callDepth < kMaxNestedCalls) {
                t_calls[t_callDepth] = reg_;
            }
            ++t_callDepth;
        }
    }
    // The depth drops before the release because release may delete the registration, and t_calls
    // must not still count a freed pointer.
    ~SinkCall() {
        if (reg_) {
            --t_callDepth;
            slot_.release(reg_);
        }
    }
    SinkCall(const SinkCall &) = delete;
    SinkCall &operator=(const SinkCall &) = delete;
    // The cast is unchecked: T has to match the slot, StreamDataSink for streamDataSink_ and
    // DeviceEventSink for deviceEventSink_.
    template <class T> const T *table() const { return reg_ ? static_cast<const T *>(reg_->table) : nullptr; }
    void *context() const { return reg_ ? reg_->context : nullptr; }

private:
    SinkSlot &slot_;
    SinkRegistration *reg_;
};

// The thread is marked before any host code can run on it. deliverState catches nothing itself, so
// the catch here is what keeps a host exception from unwinding into whatever invoked this entry.
void stateEntry(void *context, bool, bool microphone) {
    t_libraryThread = true;
    SdkLogger::markLibraryThread();
    auto *manager = static_cast<VirtualAudioManager *>(context);
    if (manager == nullptr) {
        return;
    }
    try {
        if (microphone) {
            manager->onMicrophoneStateEvent();
        } else {
            manager->onSpeakerStateEvent();
        }
    } catch (...) {
        HLOG(Error, "a device event callback raised an exception");
    }
}

void microphoneStateEntry(void *context, bool timedOut) {
    stateEntry(context, timedOut, true);
}
void speakerStateEntry(void *context, bool timedOut) {
    stateEntry(context, timedOut, false);
}

} // namespace

// Deletes without looking at inUse, so no call may be running through the slot by now.
// Registrations replaced earlier are not reachable from here; replace or release frees those.
SinkSlot::~SinkSlot() {
    delete current_;
}

// The count rises under the same lock that replace takes, so a registration is either counted
// before it is swapped out or not handed out at all.
SinkRegistration *SinkSlot::acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_) {
        ++current_->inUse;
    }
    return current_;
}

// Frees a registration only if it was replaced from inside a call, which leaves nobody waiting for
// it. Example: two calls are running and one replaces the sink. The first release takes inUse from
// 2 to 1 and keeps it; the second reaches 0 and deletes. With waited set, replace deletes instead,
// so r must not be touched after the unlock unless free is true.
void SinkSlot::release(SinkRegistration *r) {
    bool free = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --r->inUse;
        free = r->dropped && r->inUse == 0 && !r->waited;
    }
    idle_.notify_all();
    if (free) {
        delete r;
    }
}

// New calls see next at once, while calls already running finish on the old registration. When the
// caller is not itself inside such a call, the old context is out of use once this returns, and
// the host may then free it.
void SinkSlot::replace(SinkRegistration *next) {
    std::unique_lock<std::mutex> lock(mutex_);
    SinkRegistration *old = current_;
    current_ = next;
    if (old == nullptr) {
        return;
    }
    old->dropped = true;
    // Waiting here would deadlock: this thread's own call keeps inUse above zero until it returns.
    if (callingThrough(old)) {
        return; // replaced from inside a call through it: freed when that call returns
    }
    // Set before the wait gives up the lock, so the last release leaves the deletion to this
    // function and the registration is not freed twice.
    old->waited = true;
    idle_.wait(lock, [&] { return old->inUse == 0; });
    lock.unlock();
    delete old;
}

namespace {
// A null table clears the sink and its context is ignored. Only the table's address is kept, so
// the table must outlive the registration. If memory runs out, the previous sink stays in place.
bool setSink(SinkSlot &slot, const void *table, void *context, const char *kind) {
    HLOG(Info, "{} sink: table {} context {}", kind, table, context);
    if (table == nullptr) {
        HLOG(Info, "{} sink cleared", kind);
        slot.replace(nullptr);
        return true;
    }
    auto *registration = new (std::nothrow) SinkRegistration{table, context};
    if (registration == nullptr) {
        HLOG(Error, "no memory for the {} sink", kind);
        sim::SetLastError(ERROR_OUTOFMEMORY);
        return false;
    }
    slot.replace(registration);
    return true;
}
} // namespace

bool VirtualAudioManager::setStreamDataSink(const void *table, void *context) {
    return setSink(streamDataSink_, table, context, "stream data");
}

bool VirtualAudioManager::setDeviceEventSink(const void *table, void *context) {
    return setSink(deviceEventSink_, table, context, "device event");
}

// Returns 0 or kErrGeneral. Failures after a channel was stored close what was opened so far. A
// pump that cannot start is logged and leaves the result at 0.
std::uint32_t VirtualAudioManager::openChannel() {
    HLOG(Debug, "opening the data path");
    auto finish = [](std::uint32_t result) {
        HLOG(Info, "data path open result {:#010x}", result);
        return result;
    };
    if (!hasEndpointIds()) {
        HLOG(Error, "data path: the virtual endpoints are not known");
        return finish(kErrGeneral);
    }
    primeEndpoints();
    DriverChannel *mic = openMicrophoneChannel(&microphoneStateEntry);
    if (mic == nullptr) {
        HLOG(Error, "the microphone channel cannot be opened");
        return finish(kErrGeneral);
    }
    microphoneChannel_.store(mic);
    resetMicrophone(mic);
    WAVEFORMATEXTENSIBLE expected = expectedStreamFormat();
    WAVEFORMATEXTENSIBLE reply;
    // memcmp compares the whole structure, so bytes the query leaves unwritten must be zero and
    // not stack contents.
    std::memset(&reply, 0, sizeof reply);
    getMicrophoneFormat(mic, &reply);
    if (std::memcmp(&expected, &reply, sizeof reply) != 0) {
        HLOG(Error, "the driver's microphone format differs");
        logWaveFormat("Microphone App fmt", &expected);
        logWaveFormat("Microphone Driver fmt", &reply);
        // Taking the pointer out with exchange leaves null behind, so a later closeChannel does
        // not close the same channel again.
        closeDriverChannel(microphoneChannel_.exchange(nullptr));
        return finish(kErrGeneral);
    }
    DriverChannel *spk = openSpeakerChannel(&speakerStateEntry);
    if (spk == nullptr) {
        HLOG(Error, "the speaker channel cannot be opened");
        closeDriverChannel(microphoneChannel_.exchange(nullptr));
        return finish(kErrGeneral);
    }
    speakerChannel_.store(spk);
    resetSpeaker(spk);
    // Cleared again, or a speaker query that wrote nothing would leave the matching microphone
    // reply here and pass the check.
    std::memset(&reply, 0, sizeof reply);
    getSpeakerFormat(spk, &reply);
    if (std::memcmp(&expected, &reply, sizeof reply) != 0) {
        HLOG(Error, "the driver's speaker format differs");
        logWaveFormat("Speaker App fmt", &expected);
        logWaveFormat("Speaker Driver fmt", &reply);
        closeDriverChannel(microphoneChannel_.exchange(nullptr));
        closeDriverChannel(speakerChannel_.exchange(nullptr));
        return finish(kErrGeneral);
    }
    // Takes the mutex that closeChannel takes for the same pump. The stop event has to exist
    // before the thread does, because the pump copies the handle into its wait list.
    auto startPump = [this](std::mutex &mutex, void *&stopEvent, std::thread &pump, void (VirtualAudioManager::*body)(),
                            const char *name) {
        std::lock_guard<std::mutex> lock(mutex);
        if (pump.joinable()) {
            return; // one that ended by itself waits for closeChannel to join it
        }
        stopEvent = sim::CreateEventW(nullptr, sim::FALSE, sim::FALSE, nullptr);
        if (stopEvent == nullptr) {
            HLOG(Error, "cannot create the {} stop event: {}", name, sim::GetLastError());
            return;
        }
        try {
            pump = std::thread([this, body] { (this->*body)(); });
            HLOG(Info, "{} pump started", name);
        } catch (const std::exception &e) {
            HLOG(Error, "cannot start the {} pump: {}", name, e.what());
            // No thread will use this event, and the next start would overwrite the handle without
            // closing it.
            sim::CloseHandle(stopEvent);
            stopEvent = nullptr;
        }
    };
    startPump(microphonePumpMutex_, microphoneStopEvent_, microphonePump_, &VirtualAudioManager::microphonePumpThread,
              "microphone");
    startPump(speakerPumpMutex_, speakerStopEvent_, speakerPump_, &VirtualAudioManager::speakerPumpThread, "speaker");
    return finish(0);
}

// The order matters. Pumps hold a plain channel pointer, so they are joined before the channels
// are closed; the sinks are dropped after that, when the joined pumps can no longer call through
// them. A second call finds null handles and pointers and does nothing with them.
void VirtualAudioManager::closeChannel() {
    HLOG(Debug, "closing the data path");
    started_.store(false);
    auto stopPump = [](std::mutex &mutex, void *&stopEvent, std::thread &pump, const char *name) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopEvent) {
            sim::SetEvent(stopEvent);
        }
        if (pump.joinable() && pump.get_id() == std::this_thread::get_id()) {
            // The host called exit() from this pump's callback: the process
            // ends on this thread, which never returns to its loop and cannot
            // wait for itself. Its stop event stays, as the thread still names it.
            HLOG(Info, "{} pump ends with the process", name);
            return;
        }
        // A pump that ended by itself after an error is still joinable and is joined here too. The
        // event is closed only afterwards, since the thread waits on it.
        if (pump.joinable()) {
            pump.join();
            HLOG(Info, "{} pump joined", name);
        }
        if (stopEvent) {
            sim::CloseHandle(stopEvent);
            stopEvent = nullptr;
        }
    };
    stopPump(microphonePumpMutex_, microphoneStopEvent_, microphonePump_, "microphone");
    stopPump(speakerPumpMutex_, speakerStopEvent_, speakerPump_, "speaker");
    if (DriverChannel *c = microphoneChannel_.exchange(nullptr)) {
        closeDriverChannel(c);
    }
    if (DriverChannel *c = speakerChannel_.exchange(nullptr)) {
        closeDriverChannel(c);
    }
    // If a pump's own callback led here, callingThrough finds that call and replace returns
    // without waiting for it.
    streamDataSink_.replace(nullptr);
    deviceEventSink_.replace(nullptr);
    {
        std::lock_guard<std::mutex> lock(microphoneDefaultsMutex_);
        savedMicrophoneDefaults_ = {};
    }
    {
        std::lock_guard<std::mutex> lock(speakerDefaultsMutex_);
        savedSpeakerDefaults_ = {};
    }
    clearEndpoints();
    HLOG(Info, "data path closed");
}

bool VirtualAudioManager::onLibraryThread() {
    return t_libraryThread;
}

// The pumps call this just before they leave their loops. The error goes to the device event sink,
// not the data sink, and an exception is caught here because one escaping a pump thread would end
// the process.
void VirtualAudioManager::reportPumpError() {
    SinkCall call(deviceEventSink_);
    const auto *sink = call.table<DeviceEventSink>();
    if (sink && sink->onError) {
        try {
            sink->onError(kErrGeneral, call.context());
        } catch (...) {
            HLOG(Error, "the error callback raised an exception");
        }
    }
}

namespace {
// A refusal is only logged: the pump works at normal priority too.
void raisePriority(const char *name) {
    if (!sim::SetThreadPriority(sim::THREAD_PRIORITY_TIME_CRITICAL)) {
        HLOG(Warning, "{} pump: time-critical priority refused ({}); running on", name, sim::GetLastError());
    }
}
} // namespace

// On each data event, asks the host for chunk bytes and writes them. chunk is the size for the
// next round, and 0 means that the driver must be asked for room first. Example: the first round
// uses 3840 bytes; if the driver then reports 5000 free the next uses 1920, with 700 free it uses
// 700, and with 0 free it asks again at the next event.
void VirtualAudioManager::microphonePumpThread() {
    t_libraryThread = true;
    SdkLogger::markLibraryThread();
    HLOG(Info, "microphone pump running");
    raisePriority("microphone");
    DriverChannel *channel = microphoneChannel_.load();
    if (channel == nullptr) {
        HLOG(Error, "microphone pump without a channel");
        return;
    }
    resetMicrophone(channel);
    VirtualAudioStatus status{};
    std::uint32_t code = getMicrophoneStatus(status);
    if (code != 0) {
        HLOG(Error, "microphone pump: status request failed {:#010x}", code);
        return;
    }
    HLOG(Info, "microphone pump: active {} buffer {} free {}", status.active, status.bufferBytes, status.freeBytes);
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[status.bufferBytes]());
    if (!buffer) {
        HLOG(Error, "microphone pump: no buffer of {} bytes", status.bufferBytes);
        return;
    }
    // Kept apart because status is passed to later driver calls, while this must remain the size
    // that was allocated.
    const std::uint32_t bufferBytes = status.bufferBytes;
    if (bufferBytes < kSmallestMicrophoneBuffer) {
        HLOG(Error, "microphone pump: buffer below {} bytes: {}", kSmallestMicrophoneBuffer, bufferBytes);
        return;
    }
    std::uint32_t chunk = kFirstMicrophoneChunk;
    // Positions matter: result 0 below means the stop event and 1 the data event.
    sim::HANDLE waits[2] = {microphoneStopEvent_, channel->dataEvent};
    for (;;) {
        DWORD r = sim::WaitForMultipleObjects(2, waits, sim::FALSE, sim::INFINITE);
        if (r == 0) {
            HLOG(Info, "microphone pump stopping");
            break;
        }
        if (r != 1) {
            HLOG(Error, "microphone pump: wait failed {}", r);
            break;
        }
        // While the stream is inactive or full, the host is not asked for data; the loop goes back
        // to waiting with chunk still 0.
        if (chunk == 0) {
            getMicrophoneStatus(status);
            if (status.active == 0) {
                continue;
            }
            chunk = std::min(status.freeBytes, kLargestMicrophoneChunk);
            if (chunk == 0) {
                continue;
            }
        }
        // With the present constants this changes nothing, as chunk is at most 3840 and the buffer
        // at least that. It keeps the bound if the constants change.
        chunk = std::min(chunk, bufferBytes);
        {
            // The inner scope releases the registration before the driver write, so replacing the
            // sink waits for the host callback only.
            SinkCall call(streamDataSink_);
            const auto *sink = call.table<StreamDataSink>();
            if (sink && sink->onMicrophoneData) {
                try {
                    sink->onMicrophoneData(buffer.get(), chunk, call.context());
                } catch (...) {
                    HLOG(Error, "the microphone data callback raised an exception");
                    // The callback may have filled part of the buffer before it threw, so the
                    // whole chunk becomes silence.
                    std::memset(buffer.get(), 0, chunk);
                }
            } else {
                std::memset(buffer.get(), 0, chunk); // no sink: silence, not the last chunk again
            }
        }
        std::int32_t written = writeMicrophoneData(buffer.get(), static_cast<std::int32_t>(chunk), status);
        if (written < 0) {
            HLOG(Error, "microphone write failed: {}", written);
            reportPumpError();
            break;
        }
        if (written == 0) {
            HLOG(Debug, "the driver took no microphone bytes");
            chunk = 0;
        } else {
            chunk = std::min(status.freeBytes, kLargestMicrophoneChunk);
        }
    }
    HLOG(Info, "microphone pump ended");
}

// The reverse of the microphone loop: the driver sets the amount, and the buffer is as large as
// the driver's own, so one read can take all it holds. An event with no bytes behind it does not
// reach the host.
void VirtualAudioManager::speakerPumpThread() {
    t_libraryThread = true;
    SdkLogger::markLibraryThread();
    HLOG(Info, "speaker pump running");
    raisePriority("speaker");
    DriverChannel *channel = speakerChannel_.load();
    if (channel == nullptr) {
        HLOG(Error, "speaker pump without a channel");
        return;
    }
    resetSpeaker(channel);
    VirtualAudioStatus status{};
    std::uint32_t code = getSpeakerStatus(status);
    if (code != 0) {
        HLOG(Error, "speaker pump: status request failed {:#010x}", code);
        return;
    }
    HLOG(Info, "speaker pump: active {} buffer {} used {}", status.active, status.bufferBytes, status.usedBytes);
    const std::uint32_t bufferBytes = status.bufferBytes;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bufferBytes]());
    if (!buffer) {
        HLOG(Error, "speaker pump: no buffer of {} bytes", bufferBytes);
        return;
    }
    sim::HANDLE waits[2] = {speakerStopEvent_, channel->dataEvent};
    for (;;) {
        DWORD r = sim::WaitForMultipleObjects(2, waits, sim::FALSE, sim::INFINITE);
        if (r == 0) {
            HLOG(Info, "speaker pump stopping");
            break;
        }
        if (r != 1) {
            HLOG(Error, "speaker pump: wait failed {}", r);
            break;
        }
        std::int32_t n = readSpeakerData(buffer.get(), static_cast<std::int32_t>(bufferBytes), status);
        // The sign is tested before the cast, since -1 as unsigned would be 4294967295 and look
        // like an oversized read. kDataRequestFailed has to be negative for the next test to end
        // the pump.
        if (n >= 0 && static_cast<std::uint32_t>(n) > bufferBytes) {
            // More than the buffer holds cannot be true; never hand it on.
            HLOG(Error, "speaker read reports {} bytes for a buffer of {}", n, bufferBytes);
            n = kDataRequestFailed;
        }
        if (n < 0) {
            HLOG(Error, "speaker read failed: {}", n);
            reportPumpError();
            break;
        }
        if (n == 0) {
            continue;
        }
        // Lives for one pass of the loop, so no registration is held while the pump waits. If the
        // callback throws, that block is lost and the pump goes on.
        SinkCall call(streamDataSink_);
        const auto *sink = call.table<StreamDataSink>();
        if (sink && sink->onSpeakerData) {
            try {
                sink->onSpeakerData(buffer.get(), static_cast<std::uint32_t>(n), call.context());
            } catch (...) {
                HLOG(Error, "the speaker data callback raised an exception");
            }
        }
    }
    HLOG(Info, "speaker pump ended");
}

namespace {
// Above zero selects the opened callback and zero the closed one; callers filter out negative
// values first. The selectors only read a function pointer from the table, so a missing callback
// can be logged before anything is called.
template <class Open, class Closed>
void deliverState(SinkSlot &slot, std::int32_t value, const char *name, Open opened, Closed closed) {
    SinkCall call(slot);
    const auto *sink = call.table<DeviceEventSink>();
    if (sink == nullptr) {
        HLOG(Warning, "{} state {}: no device event sink", name, value);
        return;
    }
    auto entry = value > 0 ? opened(*sink) : closed(*sink);
    if (entry == nullptr) {
        HLOG(Warning, "{} state {}: no callback", name, value);
        return;
    }
    HLOG(Info, "{} {} callback", name, value > 0 ? "open" : "close");
    // The registration is held during this call, so the callback may replace its own sink.
    entry(call.context());
}
} // namespace

// The event says only that something changed, so the state is read here. It is not compared with
// the previous one, and the host can get the same state twice in a row.
void VirtualAudioManager::onMicrophoneStateEvent() {
    std::int32_t value = getMicrophoneState();
    if (value < 0) {
        HLOG(Error, "microphone state read failed: {}", value);
        return;
    }
    HLOG(Info, "microphone stream {} ({})", value > 0 ? "open" : "close", value);
    deliverState(
        deviceEventSink_, value, "microphone", [](const DeviceEventSink &s) { return s.onMicrophoneOpened; },
        [](const DeviceEventSink &s) { return s.onMicrophoneClosed; });
}

void VirtualAudioManager::onSpeakerStateEvent() {
    std::int32_t value = getSpeakerState();
    HLOG(Info, "speaker state {}", value);
    if (value < 0) {
        HLOG(Error, "speaker state read failed: {}", value);
        return;
    }
    HLOG(Info, "speaker stream {}", value > 0 ? "open" : "close");
    deliverState(
        deviceEventSink_, value, "speaker", [](const DeviceEventSink &s) { return s.onSpeakerOpened; },
        [](const DeviceEventSink &s) { return s.onSpeakerClosed; });
}

} // namespace halcyd
