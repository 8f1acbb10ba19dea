/*
 * Passes the caller's function by pointer to a new POSIX thread and joins it before returning, so
 * the borrowed function outlives its use.
 */
#include "app/large_stack_thread.hpp"

#include <pthread.h>

namespace kavro::app {
namespace {

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

} // namespace

bool run_on_large_stack(const std::function<void()>& work, std::size_t stack_size) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_t thread{};
  // A refused stack size skips the creation, so false means the work never began.
  const bool started = pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
                       pthread_create(&thread, &attributes, run_work,
                                      const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (started)
    pthread_join(thread, nullptr);
  return started;
}

} // namespace kavro::app
