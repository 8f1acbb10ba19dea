#include "core/heap_policy.hpp"

#include <cstdlib>
#include <malloc.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kavro {
namespace {

// GLib's slices come from malloc.
constexpr const char* kSliceVariable = "G_SLICE";
constexpr const char* kSliceFromMalloc = "always-malloc";
// glibc's per-thread cache holds no block.
constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr std::string_view kThreadCacheTunable = "glibc.malloc.tcache_count";
constexpr std::string_view kNoThreadCache = "glibc.malloc.tcache_count=0";

// Adds what the environment lacks of the two caches' settings; true when it added any and every
// one it had to add is in place, so that the process executed again finds nothing to add.
bool add_cache_settings() {
  bool added = false;
  if (std::getenv(kSliceVariable) == nullptr) {
    if (::setenv(kSliceVariable, kSliceFromMalloc, 1) != 0)
      return false;
    added = true;
  }
  const char* tunables = std::getenv(kTunablesVariable);
  const std::string_view current = tunables != nullptr ? tunables : "";
  if (current.find(kThreadCacheTunable) == std::string_view::npos) {
    std::string value(current);
    if (!value.empty())
      value += ':';
    value += kNoThreadCache;
    if (::setenv(kTunablesVariable, value.c_str(), 1) != 0)
      return false;
    added = true;
  }
  return added;
}

} // namespace

void apply_heap_policy(char** argv) {
  if (add_cache_settings())
    ::execv("/proc/self/exe", argv);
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
