#pragma once
// A file channel's chunk writes held as a disk that stops answering holds them: a case or a
// benchmark closes the gate, and every write waits there until it is opened again.
#include "core/fs/write_in_place.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace kavro::host::testing {

class WriteGate {
public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  Status write(int fd, std::string_view bytes) {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.wait(lock, [&] { return !closed_; });
      --waiting_;
    }
    return fs::write_all(fd, bytes);
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::size_t waiting_ = 0;
};

// Opens the gate when its owner ends however it ends, before the writer behind it is joined.
struct OpenAtExit {
  explicit OpenAtExit(WriteGate& gate) : gate(gate) {}
  OpenAtExit(const OpenAtExit&) = delete;
  OpenAtExit& operator=(const OpenAtExit&) = delete;
  ~OpenAtExit() { gate.open(); }
  WriteGate& gate;
};

} // namespace kavro::host::testing
