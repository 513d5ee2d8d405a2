#pragma once

// The C library's heap gives the free memory at the top of each thread's heap
// back to the kernel as soon as it is freed. Every file range the clipboard
// moves allocates and frees buffers of a few hundred KiB (the bytes read, their
// serialisation, its Base64 text and the way back), so each range lands on
// fresh pages again, and faulting those in costs far more than the copying.
// A few MiB of slack kept at the top of each heap let the next range reuse them,
// and buffers of a few frames' size are taken from the heap, never mapped one
// by one.
//
//   int main() { platform::keepHeapSlackForTransfers(); ... }
//
// Process-wide; call it once at start, before the threads that transfer exist.
namespace platform {

void keepHeapSlackForTransfers();

} // namespace platform
