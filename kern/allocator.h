#pragma once

// The C library's allocator, set for a process that peers can make take large buffers for a while.

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kern_n {

// glibc raises its mmap threshold to the size of each mapped block freed (up to 32 MiB), and its trim threshold
// with it: after the first large buffer a peer made the process take (a 4 MiB command header, a list at the reader's
// caps), blocks of that size come from the threads' arenas, which keep them once freed. An unknown command of a
// 4 MiB name on every connection left 37-41 MB resident behind it so. Pinned, every block from 128 KiB up is mapped
// for itself and unmapped at its free, and an arena gives back what it has free above 128 KiB at its top. Called
// first thing in main, before any thread starts.
inline void pin_allocator_thresholds() {
#ifdef __GLIBC__
  const int threshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, threshold);
  ::mallopt(M_TRIM_THRESHOLD, threshold);
#endif
}

}  // namespace kern_n
