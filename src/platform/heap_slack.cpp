#include "platform/heap_slack.h"

#include <malloc.h>

namespace platform {

void keepHeapSlackForTransfers() {
    // Four ranges' worth of buffers and then some; the kernel keeps the rest.
    constexpr int kSlackBytes = 4 << 20;
    mallopt(M_TOP_PAD, kSlackBytes);
    // Setting the pad also stops the library from raising its mapping
    // threshold as buffers are freed, which is what otherwise brings buffers
    // of a block's or a range's size (131 to 512 KiB) onto the heap after the
    // first. Left at its start of 128 KiB, every such buffer is mapped and
    // unmapped anew, and each unmapping stops every core the process ran on to
    // flush its address cache. Buffers up to several frames stay on the heap;
    // the whole of a large format is still mapped and given back when freed.
    constexpr int kMappedFromBytes = 4 << 20;
    mallopt(M_MMAP_THRESHOLD, kMappedFromBytes);
}

} // namespace platform
