#pragma once

// Events, waits, thread priority and the fake virtual audio driver of the
// simulated system. The driver sits behind the two filter paths of the
// virtual endpoints: CreateFileW opens them, DeviceIoControl with
// IOCTL_KS_PROPERTY decodes the raw property header and reads or writes the
// caller's buffer at the address inside the request, as the real driver does.
//
// While an application holds a stream open the driver signals that side's
// data event: every 10 ms of real time in a host, or once per driverTick() in
// tests, which returns when the pump has handled the event. The host's ticker
// runs while the library has data events with the driver; closing the last
// one stops it and waits for it.
#include <cstdint>
#include <string>
#include <vector>

#include "halcydsdk/sim/system.h"
#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim {

using HANDLE = void *;
HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD WT_EXECUTEINWAITTHREAD = 0x4;
constexpr DWORD WT_EXECUTEONLYONCE = 0x8;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD IOCTL_KS_PROPERTY = 0x2F0003;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

HANDLE CreateEventW(void *attributes, BOOL manualReset, BOOL initialState, const char16_t *name);
BOOL SetEvent(HANDLE event);
BOOL CloseHandle(HANDLE handle);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD timeoutMs);

using WAITORTIMERCALLBACK = void (*)(void *context, bool timedOut);
BOOL RegisterWaitForSingleObject(HANDLE *wait, HANDLE object, WAITORTIMERCALLBACK callback, void *context,
                                 DWORD timeoutMs, DWORD flags);
// Returns at once; a running callback may still be executing. The system
// joins that thread later: at the next registration once it has finished,
// at the next blocking unregistration from a thread that is no wait's, and
// when it unloads.
BOOL UnregisterWait(HANDLE wait);
// Blocking form: returns when no callback runs any more. Refused (FALSE,
// ERROR_INVALID_PARAMETER) on the wait's own thread.
BOOL UnregisterWaitBlocking(HANDLE wait);

// Tries real-time scheduling for THREAD_PRIORITY_TIME_CRITICAL; FALSE with the
// last error when the system refuses.
BOOL SetThreadPriority(int priority);

HANDLE CreateFileW(const char16_t *path, DWORD access, DWORD share, void *security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                     void *overlapped);

// In a child forked without exec that takes nothing of its parent's device
// along: the threads this system joins at its end are the child's own from
// now on (the parent's are not in the child).
void ownThreadsInChild();
// Around a fork (see holdHardwareForFork): the driver's locks are held from
// before it until after it, so that a child never finds one of them locked by
// a thread it does not have.
void holdDriverForFork();
void releaseDriverAfterFork();

// ---- the driver as tests see it (flow 1 microphone, 0 speaker)
struct DriverRequest {
    std::uint32_t id;
    std::uint32_t flags;
    std::int64_t length; // data requests: the length in the request
};

std::vector<DriverRequest> driverRequests(std::int32_t flow);
void clearDriverRequests();
// Bytes the microphone pump wrote, in order (kept up to 1 MiB).
std::vector<std::uint8_t> microphoneBytes();
std::uint64_t microphoneByteCount();
// An application opens or closes its stream on the endpoint: the state event fires.
void openStream(std::int32_t flow, bool open);
// Signals the data event once and waits until the pump is waiting again.
bool driverTick(std::int32_t flow);
// Signals the data event once without waiting (for a pump that will end).
void driverSignal(std::int32_t flow);
// The next data replies of a side give these `transferred` values (then normal).
void scriptTransferred(std::int32_t flow, std::vector<std::int64_t> values);
void setDriverStatus(std::int32_t flow, std::uint32_t bufferBytes, std::uint32_t freeBytes, std::uint32_t active);
// Property ids answered with failure (ERROR_GEN_FAILURE).
void failDriverRequest(std::uint32_t id, bool fail);
// Number of threads now waiting on the data event of a side.
int dataWaiters(std::int32_t flow);

} // namespace halcyd::sim
