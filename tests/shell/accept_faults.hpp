#pragma once

// Makes accept(2) on one thread fail as it does when a connection breaks in the listen queue.
// Linux's TCP hands such a connection over (reset or not), so a test cannot make the kernel answer
// ECONNABORTED or EPROTO by itself; this puts a seccomp filter on the thread that accepts, and a
// supervisor thread of the test answers each accept call: for the next `fail_next` errors it takes
// the waiting connection off the queue and closes it, as the kernel drops one it aborts, and
// answers the error; every other call runs as the kernel would. It also counts the calls, so that
// a test knows when the thread has been through an accept that the kernel itself failed.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavro::shell::testing {

class AcceptFaults {
public:
  // The supervisor starts here, on the constructing thread: a thread started by a filtered one
  // would carry its filter and be asked about its own accept.
  AcceptFaults() : stop_(::eventfd(0, EFD_CLOEXEC)), supervisor_([this] { answer_calls(); }) {}
  AcceptFaults(const AcceptFaults&) = delete;
  AcceptFaults& operator=(const AcceptFaults&) = delete;
  ~AcceptFaults() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    installed_.notify_all();
    supervisor_.join();
    if (listener_ >= 0)
      ::close(listener_);
    ::close(stop_);
  }

  // Puts the filter on the calling thread, for the rest of its life, and has the supervisor answer
  // its accept calls; an empty text on success, else what failed. Once per object, and never on
  // the constructing thread.
  std::string install_on_this_thread() {
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
    constexpr std::uint32_t plain_accept = __NR_accept;
#elif defined(__aarch64__)
    // Only accept4 exists there.
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
    constexpr std::uint32_t plain_accept = __NR_accept4;
#endif
    // accept(2) and accept4(2) of this architecture go to the supervisor; everything else runs.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, plain_accept, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
      return "no_new_privs: " + std::to_string(errno);
    const long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0)
      return "seccomp: " + std::to_string(errno);
    {
      std::lock_guard lock(mutex_);
      listener_ = static_cast<int>(listener);
    }
    installed_.notify_all();
    return {};
  }

  // The next accept that finds a connection takes it and answers `error`.
  void fail_next(int error) {
    std::lock_guard lock(mutex_);
    pending_.push_back(error);
  }

  // Accept calls answered with an error of fail_next so far.
  std::size_t failed() const {
    return failed_.load();
  }

  // Accept calls the thread has begun so far: once a call has been counted, every call before it
  // has returned.
  std::size_t calls() const {
    return calls_.load();
  }

private:
  void answer_calls() {
    {
      std::unique_lock lock(mutex_);
      installed_.wait(lock, [this] { return listener_ >= 0 || stopping_; });
      if (stopping_)
        return;
    }
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
      return;
    std::vector<char> call_bytes(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> answer_bytes(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    for (;;) {
      pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (waiting[1].revents != 0 || (waiting[0].revents & (POLLHUP | POLLERR)) != 0)
        return;
      std::fill(call_bytes.begin(), call_bytes.end(), 0);
      std::fill(answer_bytes.begin(), answer_bytes.end(), 0);
      auto* call = reinterpret_cast<seccomp_notif*>(call_bytes.data());
      auto* answer = reinterpret_cast<seccomp_notif_resp*>(answer_bytes.data());
      // ENOENT: the call was interrupted before it was received.
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, call) != 0)
        continue;
      ++calls_;
      answer->id = call->id;
      answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      {
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) {
          // The filtered thread shares this process's descriptors, so its listener is ours too.
          const int taken = ::accept4(static_cast<int>(call->data.args[0]), nullptr, nullptr,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (taken >= 0) {
            ::close(taken);
            answer->flags = 0;
            answer->error = -pending_.front();
            pending_.pop_front();
            ++failed_;
          }
        }
      }
      (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
  }

  std::mutex mutex_;
  std::condition_variable installed_;
  int listener_ = -1;
  bool stopping_ = false;
  std::deque<int> pending_;
  int stop_;
  std::atomic<std::size_t> failed_{0};
  std::atomic<std::size_t> calls_{0};
  std::thread supervisor_;
};

} // namespace kavro::shell::testing
