#pragma once

// A temporary folder laid out like the installed program's, with the real adb at
// vendor/platform-tools/adb so the packaged-adb rule accepts it; for runs that start the private
// server on 5038, which must happen inside a network namespace of their own.

#include "tests/support/network_namespace.hpp"

#include <filesystem>
#include <stdlib.h>
#include <string>

namespace kavro::testing {

struct PackagedAdbFolder {
  std::filesystem::path folder;
  std::filesystem::path adb;
  std::string error; // empty when the folder was made
};

inline PackagedAdbFolder make_packaged_adb_folder(const char* real_adb = "/usr/bin/adb") {
  PackagedAdbFolder made;
  if (!only_loopback_network()) {
    made.error = "binds port 5038: run it through scripts/netns-run";
    return made;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    made.error = "no temporary folder";
    return made;
  }
  made.folder = pattern;
  made.adb = made.folder / "vendor/platform-tools/adb";
  std::filesystem::create_directories(made.adb.parent_path());
  std::filesystem::create_symlink(real_adb, made.adb);
  return made;
}

} // namespace kavro::testing
