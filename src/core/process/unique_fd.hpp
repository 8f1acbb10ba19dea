/*
 * A move-only owner of a descriptor, in which any negative number means "none". Moves go through
 * `release`, which leaves -1 behind, so the moved-from object no longer owns the descriptor.
 */
#pragma once

#include <utility>

namespace kavro::process {

// Owns one file descriptor and closes it when dropped.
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

  // Lends the descriptor; ownership stays here.
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // The caller becomes responsible for closing the returned descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

} // namespace kavro::process
