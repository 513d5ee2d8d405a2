/*
 * Hands callers tables of function pointers and carries their calls to the single
 * VirtualAudioManager. createInterface picks a table by interface id: a control table is given out
 * at once, while a stream table needs checkReady to return 0 first. Slots that start, stop or
 * query the virtual devices mostly enter a COM apartment for the call and turn a failure or an
 * exception into an error code or false. Tables are heap objects that go back through their own
 * release slot. The state kept here is the driver policy; the attach and detach functions deal
 * with the log.
 */
#include "halcydsdk/boundary.h"

#include <atomic>
#include <filesystem>
#include <new>
#include <vector>

#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/user_folders.h"

namespace halcyd::boundary {

namespace {
std::atomic<std::int32_t> g_driverPolicy{0};

std::uint32_t hresultBits(HRESULT hr) {
    return static_cast<std::uint32_t>(hr);
}
} // namespace

ComApartment::ComApartment() : hr_(sim::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}

// S_FALSE means the thread was already in this kind of apartment, yet COM still counted the call,
// so it needs a CoUninitialize just as S_OK does. After RPC_E_CHANGED_MODE nothing was counted,
// and an extra CoUninitialize would take away the apartment the host set up.
ComApartment::~ComApartment() {
    if (hr_ == S_OK || hr_ == S_FALSE) {
        sim::CoUninitialize();
    }
}

// RPC_E_CHANGED_MODE counts as entered: the thread already has COM in another kind of apartment,
// so calls can go on, though the destructor has nothing to undo.
bool ComApartment::entered() const {
    return hr_ == S_OK || hr_ == S_FALSE || hr_ == RPC_E_CHANGED_MODE;
}

std::uint32_t getSdkVersion() {
    HLOG(Debug, "sdk version {}", kSdkVersion);
    return kSdkVersion;
}

// Returns 0 or a Win32 error code. With a null argument nothing is written; once both arguments
// have passed, a failure leaves *table null.
std::uint32_t createInterface(const GUID *iid, void **table) {
    if (table == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (iid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Copied before *table is written, so the id stays intact even if both pointers refer to the
    // same memory.
    const GUID id = *iid;
    HLOG(Debug, "interface requested: {}", id);
    *table = nullptr;
    if (id == IID_VirtualAudioControl) {
        auto *control = new (std::nothrow) VirtualAudioControl;
        if (control == nullptr) {
            return ERROR_OUTOFMEMORY;
        }
        control->start = &start;
        control->stopAndUninstall = &stopAndUninstall;
        control->release = &releaseControl;
        control->checkReady = &checkReady;
        control->readDriverFlag11 = &readDriverFlag11;
        control->readDriverFlag5 = &readDriverFlag5;
        control->isVirtualSpeakerDefault = &isVirtualSpeakerDefault;
        control->isVirtualMicrophoneDefault = &isVirtualMicrophoneDefault;
        control->setVirtualSpeakerDefault = &setVirtualSpeakerDefault;
        control->setVirtualMicrophoneDefault = &setVirtualMicrophoneDefault;
        control->restoreMicrophoneDefault = &restoreMicrophoneDefault;
        control->restoreSpeakerDefault = &restoreSpeakerDefault;
        control->getStreamFormat = &getStreamFormat;
        control->getStreamFormat2 = &getStreamFormat;
        control->getSessionProcessIds = &getSessionProcessIds;
        control->registerSink = &registerSink;
        *table = control;
        HLOG(Info, "control table created at {}", static_cast<void *>(control));
        return 0;
    }
    if (id != IID_VirtualAudioStream) {
        HLOG(Error, "unknown interface {}", id);
        return ERROR_BAD_ARGUMENTS;
    }
    // Only the stream table depends on readiness. The control table is given out without this
    // check, which lets a caller reach its start slot while checkReady still fails.
    std::uint32_t ready = checkReady();
    if (ready != 0) {
        HLOG(Error, "stream table refused: not ready ({:#010x})", ready);
        sim::SetLastError(ERROR_DRIVER_BLOCKED);
        return ERROR_DRIVER_BLOCKED;
    }
    auto *stream = new (std::nothrow) VirtualAudioStream;
    if (stream == nullptr) {
        return ERROR_OUTOFMEMORY;
    }
    stream->registerStreamSink = &registerStreamSink;
    stream->release = &releaseStream;
    *table = stream;
    HLOG(Info, "stream table created at {}", static_cast<void *>(stream));
    return 0;
}

void setLogSink(std::int32_t level, LogSink sink) {
    SdkLogger &logger = SdkLogger::instance();
    logger.setLevel(level);
    logger.exchangeSink(sink);
}

void setDriverPolicy(std::int32_t policy) {
    HLOG(Debug, "driver policy {}", policy);
    g_driverPolicy.exchange(policy);
}

std::int32_t driverPolicy() {
    return g_driverPolicy.load();
}

// False means either that audio is in use or that the question could not be answered, so a caller
// must not take it as proof of activity.
bool isVirtualAudioIdle() {
    try {
        ComApartment com;
        if (!com.entered()) {
            HLOG(Error, "idle query: COM apartment not entered ({:#010x})", hresultBits(com.result()));
            return false;
        }
        bool idle = VirtualAudioManager::instance().isIdle();
        HLOG(Debug, "idle: {}", idle);
        return idle;
    } catch (...) {
        return false;
    }
}

// A failed apartment and an exception both give kErrGeneral; otherwise the manager's own code is
// passed on unchanged.
std::uint32_t start() {
    try {
        ComApartment com;
        if (!com.entered()) {
            HLOG(Error, "start: COM apartment not entered ({:#010x})", hresultBits(com.result()));
            return kErrGeneral;
        }
        std::uint32_t result = VirtualAudioManager::instance().start();
        HLOG(Info, "start result {:#010x}", result);
        return result;
    } catch (...) {
        return kErrGeneral;
    }
}

// There is no result to return, so a failed apartment shows up in the log only, and an exception
// ends the call without a line.
void stopAndUninstall() {
    try {
        ComApartment com;
        if (!com.entered()) {
            HLOG(Error, "stop: COM apartment not entered ({:#010x})", hresultBits(com.result()));
            return;
        }
        VirtualAudioManager::instance().stopAndUninstall();
        HLOG(Info, "stop done");
    } catch (...) {
    }
}

void releaseControl(VirtualAudioControl *table) {
    if (table == nullptr) {
        HLOG(Debug, "release of a null control table");
        return;
    }
    // Logged first: an optimising build sees any later use of the freed address as one.
    HLOG(Info, "control table {:#x} released", reinterpret_cast<std::uintptr_t>(table));
    delete table;
}

void releaseStream(VirtualAudioStream *table) {
    if (table == nullptr) {
        HLOG(Debug, "release of a null stream table");
        return;
    }
    // Logged first: an optimising build sees any later use of the freed address as one.
    HLOG(Info, "stream table {:#x} released", reinterpret_cast<std::uintptr_t>(table));
    delete table;
}

std::uint32_t checkReady() {
    try {
        ComApartment com;
        if (!com.entered()) {
            HLOG(Warning, "checkReady: COM apartment not entered ({:#010x})", hresultBits(com.result()));
            return kErrGeneral;
        }
        std::uint32_t result = VirtualAudioManager::instance().checkReady();
        if (result != 0) {
            HLOG(Warning, "not ready: {:#010x}", result);
        } else {
            HLOG(Debug, "ready");
        }
        return result;
    } catch (...) {
        return kErrGeneral;
    }
}

namespace {

// A bool slot: apartment, one manager call, false on any failure.
template <class F> bool boolSlot(F &&op) {
    // The apartment object lives inside the try block, so it is left after op has returned and
    // also while an exception unwinds. A false from a failed apartment looks the same to the
    // caller as a false from the manager.
    try {
        ComApartment com;
        if (!com.entered()) {
            return false;
        }
        return op(VirtualAudioManager::instance());
    } catch (...) {
        return false;
    }
}

bool defaultCheck(std::int32_t flow) {
    try {
        ComApartment com;
        if (!com.entered()) {
            HLOG(Error, "default check: COM apartment not entered ({:#010x})", hresultBits(com.result()));
            return false;
        }
        bool result = VirtualAudioManager::instance().isVirtualEndpointDefault(flow);
        HLOG(Debug, "virtual endpoint of flow {} is default: {}", flow, result);
        return result;
    } catch (...) {
        return false;
    }
}

} // namespace

bool readDriverFlag11() {
    // The state is -1 when there is no channel or the request fails, so testing for more than 0
    // reads both as false. The 11 is the id of the MicrophoneState property.
    return boolSlot([](VirtualAudioManager &m) { return m.getMicrophoneState() > 0; });
}
bool readDriverFlag5() {
    return boolSlot([](VirtualAudioManager &m) { return m.getSpeakerState() > 0; });
}
bool isVirtualSpeakerDefault() {
    return defaultCheck(0);
}
bool isVirtualMicrophoneDefault() {
    return defaultCheck(1);
}
bool setVirtualSpeakerDefault() {
    return boolSlot([](VirtualAudioManager &m) { return m.setVirtualSpeakerDefault(); });
}
bool setVirtualMicrophoneDefault() {
    return boolSlot([](VirtualAudioManager &m) { return m.setVirtualMicrophoneDefault(); });
}
bool restoreMicrophoneDefault() {
    return boolSlot([](VirtualAudioManager &m) { return m.restoreMicrophoneDefault(); });
}
bool restoreSpeakerDefault() {
    return boolSlot([](VirtualAudioManager &m) { return m.restoreSpeakerDefault(); });
}

bool getStreamFormat(WAVEFORMATEXTENSIBLE *format) {
    if (format == nullptr) {
        sim::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    VirtualAudioManager::instance();
    format->Format.wFormatTag = 0xFFFE;
    format->Format.nChannels = 2;
    format->Format.nSamplesPerSec = 48000;
    // Bytes per second are the rate times the frame size: 2 channels of 16 bits make 4 bytes, and
    // 48000 x 4 = 192000. These fields must change together, and in step with expectedStreamFormat
    // in channel.cpp.
    format->Format.nAvgBytesPerSec = 192000;
    format->Format.nBlockAlign = 4;
    format->Format.wBitsPerSample = 16;
    // The 22 bytes that follow the 18-byte WAVEFORMATEX in the extensible form, which the tag
    // 0xFFFE announces.
    format->Format.cbSize = 22;
    format->Samples.wValidBitsPerSample = 16;
    format->dwChannelMask = 3;
    format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return true;
}

// Works as a size query and as a fetch. A null ids only returns the number found; with a buffer,
// *count holds its capacity on entry and the number found on return. A buffer with capacity 0 is
// refused.
bool getSessionProcessIds(std::int32_t direction, std::uint32_t *ids, std::uint32_t *count) {
    if (count == nullptr || (ids != nullptr && *count == 0)) {
        sim::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        std::vector<std::uint32_t> found;
        if (!VirtualAudioManager::instance().getSessionProcessIds(direction, found)) {
            sim::SetLastError(ERROR_INTERNAL_ERROR);
            return false;
        }
        // The capacity must be read before *count is overwritten. With room for 4 and 6 found, 4
        // ids are written, *count becomes 6 and the result is true, so a caller detects a short
        // list by comparing *count with its capacity.
        std::uint32_t capacity = *count;
        std::uint32_t n = static_cast<std::uint32_t>(found.size());
        *count = n;
        if (n > 0 && ids != nullptr) {
            for (std::uint32_t i = 0; i < std::min(capacity, n); ++i) {
                ids[i] = found[i];
            }
        }
        return true;
    } catch (...) {
        sim::SetLastError(ERROR_INTERNAL_ERROR);
        return false;
    }
}

bool registerSink(const GUID *iid, const void *table, void *context) {
    if (iid == nullptr) {
        HLOG(Error, "registerSink without an interface id");
        sim::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        HLOG(Info, "registerSink {} table {} context {}", *iid, table, context);
        if (*iid == IID_StreamDataSink) {
            auto *sink = static_cast<const StreamDataSink *>(table);
            // A null table passes straight to the manager; a table that is given must have both
            // entries set.
            if (sink == nullptr || (sink->onMicrophoneData && sink->onSpeakerData)) {
                return VirtualAudioManager::instance().setStreamDataSink(table, context);
            }
            HLOG(Error, "stream data sink with a missing entry");
            sim::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (*iid == IID_DeviceEventSink) {
            auto *sink = static_cast<const DeviceEventSink *>(table);
            if (sink == nullptr || (sink->onMicrophoneOpened && sink->onMicrophoneClosed && sink->onSpeakerOpened &&
                                    sink->onSpeakerClosed && sink->onError)) {
                return VirtualAudioManager::instance().setDeviceEventSink(table, context);
            }
            HLOG(Error, "device event sink with a missing entry");
            sim::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        HLOG(Error, "registerSink: unknown interface {}", *iid);
        sim::SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    } catch (...) {
        return false;
    }
}

// Typed counterpart of the stream data branch of registerSink. Both end in the same manager
// setter, so they act on the same sink.
bool registerStreamSink(const StreamDataSink *table, void *context) {
    if (table != nullptr && !(table->onMicrophoneData && table->onSpeakerData)) {
        HLOG(Error, "stream data sink with a missing entry");
        sim::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        return VirtualAudioManager::instance().setStreamDataSink(table, context);
    } catch (...) {
        return false;
    }
}

void processAttach() {
    SdkLogger &logger = SdkLogger::instance();
    char16_t buffer[520] = {};
    DWORD n = sim::GetModuleFileNameW(nullptr, buffer, 520);
    std::u16string exe(buffer, n);
    // The log goes to the folder the host hands over, else to the user's own
    // state folder: beside an installed host nobody may write, and every
    // user would share it. A refused folder leaves the file off, with the
    // reason on the debugger output (and so on stderr).
    std::filesystem::path dir = sim::logFolder();
    if (!dir.empty()) {
        std::string why;
        sim::Folder opened = sim::openLogFolder(&why);
        // open is called even when the folder was refused, so that the reason in why reaches the
        // logger.
        logger.open(std::move(opened), dir, why);
    }
    logger.setLevel(Debug);
    HLOG(Info, u"library loaded into process {} ({})", sim::GetCurrentProcessId(), exe);
    if (std::string problem = sim::configError(); !problem.empty()) {
        HLOG(Error, "simulated system: {}", problem);
    }
}

void processDetach() {
    char16_t buffer[520] = {};
    DWORD n = sim::GetModuleFileNameW(nullptr, buffer, 520);
    HLOG(Info, u"library unloaded from process {} ({})", sim::GetCurrentProcessId(), std::u16string(buffer, n));
}

} // namespace halcyd::boundary
