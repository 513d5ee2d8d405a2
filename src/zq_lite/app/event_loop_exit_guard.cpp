#include "zq_lite/app/event_loop_exit_guard.h"

#include <atomic>
#include <cstdlib>

#include "base/log/log.h"

namespace {

std::atomic<bool> g_armed{false};

void endAtOnceIfArmed() {
    if (!g_armed.load()) {
        return;
    }
    // Every log line is flushed as it is written. Mounts left behind are
    // cleaned at the next start.
    LOG_ERROR(LogModule::Global) << "QuillonLiteInner: ended from within the event loop (the connection to the "
                                    "display broke); ending at once";
    std::_Exit(1);
}

// exit() destroys the calling thread's thread-local objects before any static
// object and before any atexit function, whatever their order of creation. A
// handler registered with atexit alone would run only after the static
// objects built since its registration were gone.
struct GuiThreadSentry {
    ~GuiThreadSentry() { endAtOnceIfArmed(); }
};

} // namespace

EventLoopExitGuard::EventLoopExitGuard() {
    static thread_local GuiThreadSentry sentry;
    static_cast<void>(&sentry);
    // An exit() on another thread skips the sentry above; this still ends the
    // process before the static objects built up to now are destroyed.
    static const bool registered = std::atexit(endAtOnceIfArmed) == 0;
    static_cast<void>(registered);
    g_armed.store(true);
}

EventLoopExitGuard::~EventLoopExitGuard() {
    g_armed.store(false);
}
