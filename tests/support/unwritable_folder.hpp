#pragma once

// A folder in which nothing can be created while the guard lives, for the cases where a save must
// fail on disk. The folder is moved aside and a plain file takes its name, so that creating the
// folder, or anything in it, fails with "Not a directory" for every user: root included, with
// or without the right to mark files immutable, which a folder's mode or an immutable mark needs
// to hold against it. The folder comes back, with what it held, on release.

#include "core/errno_text.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace kavro::testing {

class UnwritableFolder {
public:
  explicit UnwritableFolder(std::filesystem::path folder)
      : folder_(std::move(folder)),
        aside_(folder_.parent_path() / ("." + folder_.filename().string() + ".set-aside")) {
    std::filesystem::create_directories(folder_.parent_path());
    std::error_code error;
    moved_ = std::filesystem::is_directory(folder_, error);
    if (moved_)
      std::filesystem::rename(folder_, aside_);
    std::ofstream(folder_) << "a file where the folder was\n";
    EXPECT_TRUE(std::filesystem::is_regular_file(folder_)) << folder_;
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  ~UnwritableFolder() { release(); }

  // The system's text for creating the folder or anything in it, which a save answers.
  static std::string refusal() { return kavro::errno_text(ENOTDIR); }

  // Puts the folder back before the guard ends.
  void release() {
    if (released_)
      return;
    released_ = true;
    std::error_code error;
    std::filesystem::remove(folder_, error);
    if (moved_)
      std::filesystem::rename(aside_, folder_, error);
  }

private:
  std::filesystem::path folder_;
  std::filesystem::path aside_;
  bool moved_ = false;
  bool released_ = false;
};

} // namespace kavro::testing
