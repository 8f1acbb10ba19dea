#pragma once

// A folder in which nothing can be created, renamed or removed while the guard lives, for the
// cases where a save must fail on disk. Its mode loses the write bits; root, whom the mode does
// not stop, also marks it immutable. A machine that lets neither hold (root without the right to
// mark files immutable) gives a guard whose holds() is false: the case skips itself then.

#include "core/errno_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::testing {

class ReadOnlyFolder {
public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    struct stat info {};
    if (::stat(folder_.c_str(), &info) != 0)
      return;
    mode_ = info.st_mode & 07777;
    ::chmod(folder_.c_str(), mode_ & ~0222);
    if (::geteuid() == 0)
      immutable_ = set_immutable(true);
    holds_ = creating_fails();
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  ~ReadOnlyFolder() { release(); }

  bool holds() const { return holds_; }
  // The system's text for the refusal to create a file in the folder, which a save answers.
  const std::string& refusal() const { return refusal_; }

  // Makes the folder writable again before the guard ends.
  void release() {
    if (immutable_)
      set_immutable(false);
    immutable_ = false;
    if (mode_ != 0)
      ::chmod(folder_.c_str(), mode_);
    mode_ = 0;
  }

private:
  bool set_immutable(bool on) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  bool creating_fails() {
    const auto probe = folder_ / ".read-only-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      refusal_ = kavro::errno_text(errno);
      return true;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

  std::filesystem::path folder_;
  mode_t mode_ = 0;
  bool immutable_ = false;
  bool holds_ = false;
  std::string refusal_;
};

} // namespace kavro::testing
