#include "support/allocation_peak.h"

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own interface (its header does not come with every
// compiler that ships the runtime).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void *, size_t),
                                              void (*onFree)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *pointer);
}
#define QUILLON_ALLOCATION_HOOKS 1
#endif

namespace quillon::test {

namespace {

std::atomic<bool> g_measuring{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

#if defined(QUILLON_ALLOCATION_HOOKS)
void onAllocate(const volatile void *, size_t size) {
    if (!g_measuring.load(std::memory_order_relaxed)) {
        return;
    }
    const int64_t live = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

void onFree(const volatile void *pointer) {
    if (!g_measuring.load(std::memory_order_relaxed) || !pointer) {
        return;
    }
    // Called before the block goes, so its size can still be asked.
    g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(pointer)));
}

// The sanitizer keeps a few hook slots and never frees one: installed once.
bool installHooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree) != 0;
    return installed;
}
#else
bool installHooks() {
    return false;
}
#endif

} // namespace

AllocationPeak::AllocationPeak() {
    installHooks();
    g_live = 0;
    g_peak = 0;
    g_measuring = true;
}

AllocationPeak::~AllocationPeak() {
    g_measuring = false;
}

bool AllocationPeak::available() {
    return installHooks();
}

size_t AllocationPeak::bytes() const {
    return static_cast<size_t>(g_peak.load());
}

} // namespace quillon::test
