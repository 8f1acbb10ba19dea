#include "core/async/detail/thread_hints.hpp"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavro::async::detail {

namespace {

// The kernel's struct sched_attr (linux/sched/types.h, which clashes with glibc's sched.h).
struct SchedulingAttributes {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// The shortest slice the kernel takes for its fair class.
constexpr std::uint64_t kShortestSliceNs = 100'000;

std::atomic<SliceRequestWatcher> slice_request_watcher{nullptr};

// Asks for `runtime` (zero: the kernel's base slice) for the calling thread, keeping its nice
// value. Two system calls at most and an atomic load: safe in a forked copy.
void request_slice(std::uint64_t runtime) noexcept {
  SchedulingAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.sched_policy = SCHED_OTHER;
  attributes.sched_nice = getpriority(PRIO_PROCESS, 0);
  attributes.sched_runtime = runtime;
  static_cast<void>(syscall(SYS_sched_setattr, 0, &attributes, 0U));
  if (const auto watcher = slice_request_watcher.load(std::memory_order_acquire))
    watcher(static_cast<pid_t>(syscall(SYS_gettid)), std::chrono::nanoseconds(runtime));
}

} // namespace

void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

void ask_for_short_slices() {
  request_slice(kShortestSliceNs);
}

void take_default_slices() noexcept {
  request_slice(0);
}

void watch_slice_requests(SliceRequestWatcher watcher) noexcept {
  slice_request_watcher.store(watcher, std::memory_order_release);
}

std::chrono::nanoseconds this_thread_slice() {
  return slice_of(0);
}

std::chrono::nanoseconds slice_of(pid_t id) {
  SchedulingAttributes attributes{};
  if (syscall(SYS_sched_getattr, id, &attributes, sizeof attributes, 0U) != 0)
    return {};
  return std::chrono::nanoseconds(attributes.sched_runtime);
}

} // namespace kavro::async::detail
