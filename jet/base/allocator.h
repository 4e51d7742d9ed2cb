// Process-wide allocator settings for programs that run the engine.
//
// A compaction or a verification allocates and frees large buffers (index
// entries, row keys, page caches) on many threads at once. The C library's
// allocator (glibc) serves buffers from 128 KiB up directly from the system
// at first, but raises that limit each time such a buffer is freed; from
// then on large buffers come from the per-thread heaps, which keep freed
// memory for reuse by the same heap. On a run with many threads the process
// then holds far more memory than it ever uses at once (on the large
// benchmark file about 240 MiB for a live set near 110 MiB).
#pragma once

namespace jet {

// Fixes the limit at 256 KiB: buffers of that size and more are taken
// from, and given back to, the system directly, whatever was freed before.
// Below it, the per-thread heaps keep what their threads free between the
// longer-lived buffers around it: with a limit of 1 MiB that is about a
// sixth of a large compaction's peak. Lower, growing vectors go to the
// system so often that the time spent there shows. Call
// once at the start of a program, before any thread starts; a library
// never calls it for its host. Does nothing where the allocator has no
// such setting.
void KeepLargeBuffersApart();

// Gives the system back the whole pages that lie free inside the heaps of
// every thread. A buffer below the limit above goes back, when freed, to
// the heap it came from, whichever thread frees it, and is reused only by
// the threads that take from that heap; on a long run with many threads
// each heap keeps about what it held at its busiest (on the large
// benchmark file about 20 MiB beside a live set near 100 MiB). What is
// given back is faulted in again when it is used again. Safe to call from
// any thread at any time; it walks the heaps' free lists (each heap locked
// in turn, briefly) and makes a system call for each stretch given back,
// so an operation calls it now and then, not per allocation. Does nothing
// where the allocator has no such call.
void ReturnFreedMemory();

}  // namespace jet
