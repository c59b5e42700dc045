#include "platform/free_heap.hpp"

#include <malloc.h>

namespace orv::platform {

void bound_free_heap() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MAPPED_BYTES));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_BYTES));
#endif
}

void return_free_heap() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace orv::platform
