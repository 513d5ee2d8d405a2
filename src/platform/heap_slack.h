#pragma once

// The C library's heap gives the free memory at the top of each thread's heap
// back to the kernel as soon as it is freed. Every file range the clipboard
// moves allocates and frees buffers of a few hundred KiB (the bytes read, their
// serialisation, its Base64 text and the way back), so each range lands on
// fresh pages again, and faulting those in costs far more than the copying.
// A few MiB of slack kept at the top of each heap let the next range reuse them.
//
//   int main() { platform::keepHeapSlackForTransfers(); ... }
//
// Process-wide; call it once at start, before the threads that transfer exist.
// Work that needs the slack outside the program (the log archive in another
// host) may call it again from any thread: it sets the same value.
namespace platform {

void keepHeapSlackForTransfers();

// The same slack, and buffers up to a few frames' size always taken from the
// heap: setting the slack stops the library from raising its mapping
// threshold as buffers are freed, so buffers of a block's size (131 to 512
// KiB) would otherwise each be mapped and unmapped anew, and every unmapping
// stops each core the process ran on. For the stand-in peer, which makes the
// blocks of a large format one after another.
void keepTransferBuffersOnHeap();

// Gives the heap's free pages back to the kernel, those between blocks in use
// too, not only at the top: after a burst of buffers that waited and were
// freed, the process's resident size returns near what it uses. Costs a walk
// of the heap; for the end of a burst, not for every free.
void releaseFreeHeap();

} // namespace platform
