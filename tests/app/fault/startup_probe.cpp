// Loaded into the program under test with LD_PRELOAD (only the program named "kavro" is
// touched; the helpers that inherit the variables are left alone):
// - KAVRO_PROBE_REFUSE_THREAD=<text>: a std::thread whose callable's type name contains <text>
//   (a lambda's type names the function it was written in, "spawn_single_instance_listener")
//   cannot be created, as under a process limit (EAGAIN);
// - KAVRO_PROBE_LOG=<file>: each window the program maps on the X display adds "mapped" to the
//   file, at the moment the program asks for it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <typeinfo>

extern "C" {

extern char* program_invocation_short_name;

namespace {

bool in_the_program() {
  return std::strcmp(program_invocation_short_name, "kavro") == 0;
}

// std::thread hands its trampoline in libstdc++ an object of a polymorphic type that holds the
// callable; no other start routine's argument is looked into.
const char* std_thread_callable(void* (*start)(void*), void* argument) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(start), &info) == 0 || info.dli_fname == nullptr ||
      std::strstr(info.dli_fname, "libstdc++") == nullptr || argument == nullptr) {
    return nullptr;
  }
  const auto* const* vtable = *static_cast<const std::type_info* const* const*>(argument);
  return vtable[-1]->name();
}

} // namespace

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const char* refused = std::getenv("KAVRO_PROBE_REFUSE_THREAD");
  if (refused != nullptr && in_the_program()) {
    const char* callable = std_thread_callable(start, argument);
    if (callable != nullptr && std::strstr(callable, refused) != nullptr)
      return EAGAIN;
  }
  return real(thread, attributes, start, argument);
}

// libxcb's own declaration, without its headers: a cookie is one sequence number.
struct XcbCookie {
  unsigned int sequence;
};
XcbCookie xcb_map_window(void* connection, std::uint32_t window) {
  using Map = XcbCookie (*)(void*, std::uint32_t);
  static const auto real = reinterpret_cast<Map>(::dlsym(RTLD_NEXT, "xcb_map_window"));
  const char* log = std::getenv("KAVRO_PROBE_LOG");
  if (log != nullptr && in_the_program()) {
    if (std::FILE* file = std::fopen(log, "a")) {
      std::fputs("mapped\n", file);
      std::fclose(file);
    }
  }
  return real(connection, window);
}

} // extern "C"
