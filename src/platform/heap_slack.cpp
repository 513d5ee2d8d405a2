#include "platform/heap_slack.h"

#include <malloc.h>

namespace platform {

void keepHeapSlackForTransfers() {
    // Four ranges' worth of buffers and then some; the kernel keeps the rest.
    constexpr int kSlackBytes = 4 << 20;
    mallopt(M_TOP_PAD, kSlackBytes);
}

void keepTransferBuffersOnHeap() {
    keepHeapSlackForTransfers();
    // A large format as a whole is still mapped, and given back when freed.
    constexpr int kMappedFromBytes = 4 << 20;
    mallopt(M_MMAP_THRESHOLD, kMappedFromBytes);
}

void releaseFreeHeap() {
    malloc_trim(0);
}

} // namespace platform
