#pragma once

#include <utility>

namespace kavro::fs {

// Owns one file descriptor and closes it when dropped: every file, pipe, socket and folder the
// program opens is held by one, so that no path out of a function leaks it.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes it now, for callers to whom the close's outcome matters (a failing close of a written
  // file may mean lost data): false when the close failed, true when it succeeded or nothing was
  // held.
  [[nodiscard]] bool close() noexcept;

private:
  int fd_ = -1;
};

} // namespace kavro::fs
