#include "platform/downloads_folder.hpp"

#include "core/fs/file_reading.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

namespace kavro::platform {
namespace {

namespace stdfs = std::filesystem;

// The value of `XDG_DOWNLOAD_DIR="..."` as the file states it: "$HOME/..." or an absolute path;
// anything else is not a usable setting.
std::optional<stdfs::path> configured_downloads(const stdfs::path& file, const std::string& home) {
  // A file the user may keep behind a link; anything but a regular file is no setting.
  const auto text = fs::read_whole_file(file, {.follow_links = true, .regular_only = true});
  if (!text)
    return std::nullopt;
  std::istringstream in(*text);
  std::optional<stdfs::path> found;
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key))
      continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
      continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/") || value == "$HOME")
      found = stdfs::path(home + value.substr(5));
    else if (value.starts_with('/'))
      found = stdfs::path(value);
  }
  return found;
}

} // namespace

Result<stdfs::path> downloads_folder(const EnvironmentLookup& environment) {
  const auto home = environment("HOME");
  if (!home || home->empty())
    return fail(kHomeUnset);
  const auto config = environment("XDG_CONFIG_HOME");
  const stdfs::path config_home =
      config && !config->empty() ? stdfs::path(*config) : stdfs::path(*home) / ".config";
  if (auto configured = configured_downloads(config_home / "user-dirs.dirs", *home))
    return *configured;
  return stdfs::path(*home) / "Downloads";
}

Result<stdfs::path> downloads_folder() {
  return downloads_folder([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
      return std::nullopt;
    return std::string(value);
  });
}

} // namespace kavro::platform
