#include "core/heap_policy.hpp"

#include <malloc.h>

namespace kavro {

void apply_heap_policy() {
  // Setting either threshold also stops glibc from raising both after a large block is freed.
  const int bytes = static_cast<int>(kHeapReturnBytes);
  mallopt(M_ARENA_MAX, kHeapArenas);
  mallopt(M_MMAP_THRESHOLD, bytes);
  mallopt(M_TRIM_THRESHOLD, bytes);
}

void return_free_heap_pages() {
  malloc_trim(0);
}

} // namespace kavro
