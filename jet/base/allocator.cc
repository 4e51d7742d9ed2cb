#include "jet/base/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace jet {

void KeepLargeBuffersApart() {
#if defined(__GLIBC__)
  // Setting it also stops the limit from moving (and the trim threshold
  // with it): see mallopt(3), M_MMAP_THRESHOLD.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // Keeps no padding at the top of the main heap; the other heaps are
  // walked whatever the argument (malloc_trim(3)).
  malloc_trim(0);
#endif
}

}  // namespace jet
