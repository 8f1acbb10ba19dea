// Loaded into the program under test with LD_PRELOAD (only the program named "kavro" is
// touched; the helpers that inherit the variables are left alone):
// - KAVRO_PROBE_REFUSE_THREAD=<text>: a std::thread whose callable's type name contains <text>
//   (a lambda's type names the function it was written in, "spawn_single_instance_listener")
//   cannot be created, as under a process limit (EAGAIN);
// - KAVRO_PROBE_LOG=<file>: each window the program maps on the X display adds "mapped" to the
//   file, at the moment the program asks for it;
// - KAVRO_PROBE_HANG_OPEN=<text>: opening a path that contains <text> never returns, as on a disk
//   or a network folder that stopped answering (the call adds "hung" to KAVRO_PROBE_LOG first);
//   with KAVRO_PROBE_RELEASE=<file> it returns, opening the path, once that file exists.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <typeinfo>
#include <unistd.h>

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

void note(const char* line) {
  const char* log = std::getenv("KAVRO_PROBE_LOG");
  if (log == nullptr)
    return;
  if (std::FILE* file = std::fopen(log, "a")) {
    std::fputs(line, file);
    std::fclose(file);
  }
}

// Waits for ever on a path that contains the hang text, or until the release file exists.
void hang_on(const char* path) {
  const char* hang = std::getenv("KAVRO_PROBE_HANG_OPEN");
  if (hang == nullptr || *hang == '\0' || path == nullptr || std::strstr(path, hang) == nullptr ||
      !in_the_program()) {
    return;
  }
  note("hung\n");
  const char* release = std::getenv("KAVRO_PROBE_RELEASE");
  for (;;) {
    if (release != nullptr && ::access(release, F_OK) == 0)
      return;
    ::usleep(10000);
  }
}

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

bool takes_mode(int flags) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0;
}

int open_after_hang(const char* name, const char* path, int flags, mode_t mode) {
  hang_on(path);
  return reinterpret_cast<Open>(::dlsym(RTLD_NEXT, name))(path, flags, mode);
}

int openat_after_hang(const char* name, int folder, const char* path, int flags, mode_t mode) {
  hang_on(path);
  return reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, name))(folder, path, flags, mode);
}

} // namespace

// The mode argument is there only for the flags that create a file.
int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return open_after_hang("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return open_after_hang("open64", path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return openat_after_hang("openat", folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return openat_after_hang("openat64", folder, path, flags, mode);
}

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
  if (in_the_program())
    note("mapped\n");
  return real(connection, window);
}

} // extern "C"
