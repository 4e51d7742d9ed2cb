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

}  // namespace jet
