#include "platform/protect/detail/key_store.hpp"

#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/place_file.hpp"
#include "core/fs/write_in_place.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kavro::platform::protect_detail {
namespace {

// A machine identity is 32 hex digits; anything much longer is not one.
constexpr std::size_t max_machine_id_size = 1024;

std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  std::filesystem::path path(value);
  // A relative value is invalid for these variables and must be ignored.
  if (!path.is_absolute())
    return std::nullopt;
  return path;
}

bool owned_by_current_user(const struct stat& info) {
  return info.st_uid == ::geteuid();
}

// Creates every missing folder on the way to `folder`, private to the user.
bool make_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0)
      continue;
    if (errno != ENOENT)
      return false;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

// Another user who may write the folder could swap the key file for one of theirs.
fs::UniqueFd open_key_folder(const std::filesystem::path& folder) {
  fs::UniqueFd dir = fs::open_folder(folder);
  struct stat info {};
  if (!dir.valid() || ::fstat(dir.get(), &info) != 0 || !owned_by_current_user(info) ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fs::UniqueFd();
  }
  return dir;
}

enum class KeyRead { Loaded, Missing, Refused };

KeyRead read_key(int dir, const std::string& name, MasterKey& key) {
  // O_NOFOLLOW: a link in place of the key could point anywhere; O_NONBLOCK: a FIFO there must
  // not hang the caller.
  fs::UniqueFd file = fs::open_file_in(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file.valid())
    return errno == ENOENT ? KeyRead::Missing : KeyRead::Refused;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !owned_by_current_user(info) ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
      info.st_size != static_cast<off_t>(MasterKey::size())) {
    return KeyRead::Refused;
  }
  if (fs::read_up_to(file.get(), std::span<std::uint8_t>(key.data(), key.size())) != key.size()) {
    key.wipe();
    return KeyRead::Refused;
  }
  return KeyRead::Loaded;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  std::uint8_t byte = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (RAND_bytes(&byte, 1) != 1)
      return {};
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

// Writes a fresh key under a temporary name and moves it into place without replacing, so the key
// file appears complete or not at all (a crash half-way leaves only a stray temporary file). A
// move that finds the name taken lost a race to another first user: that user's key stands.
bool publish_new_key(int dir, const std::string& name) {
  MasterKey fresh;
  const std::string suffix = random_hex(8);
  if (suffix.empty() || RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    return false;
  const std::string temporary = "." + name + "." + suffix + ".tmp";
  fs::UniqueFd file =
      fs::open_file_in(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file.valid())
    return false;
  const std::string_view key_bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
  // The umask may have taken the owner's own bits away.
  const bool written = ::fchmod(file.get(), 0600) == 0 && fs::write_all(file.get(), key_bytes);
  if (!written) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return false;
  }
  // A key lost in a crash would leave every blob sealed with it unreadable: the folder's sync
  // counts too.
  const fs::Placed placed =
      fs::place_written_file_in(dir, std::move(file), temporary, name, fs::Replacing::refused);
  if (placed)
    return true;
  const bool lost_race =
      placed.error().step == fs::PlaceFailure::Step::rename && placed.error().error == EEXIST;
  if (!placed.error().file_in_place())
    ::unlinkat(dir, temporary.c_str(), 0);
  return lost_race;
}

} // namespace

std::optional<std::filesystem::path> default_key_folder() {
  if (auto config = absolute_from_environment("XDG_CONFIG_HOME"))
    return *config / "kavro";
  if (auto home = absolute_from_environment("HOME"))
    return *home / ".config" / "kavro";
  return std::nullopt;
}

bool load_master_key(const std::filesystem::path& folder, std::string_view file_name, KeyUse use,
                     MasterKey& key) {
  if (folder.empty() || file_name.empty())
    return false;
  if (use == KeyUse::CreateIfMissing && !make_folders(folder))
    return false;
  const fs::UniqueFd dir = open_key_folder(folder);
  if (!dir.valid())
    return false;
  const std::string name(file_name);
  switch (read_key(dir.get(), name, key)) {
  case KeyRead::Loaded:
    return true;
  case KeyRead::Refused:
    return false;
  case KeyRead::Missing:
    break;
  }
  // Every first user, winner or loser, reads back the key that was published.
  return use == KeyUse::CreateIfMissing && publish_new_key(dir.get(), name) &&
         read_key(dir.get(), name, key) == KeyRead::Loaded;
}

std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
  const fs::UniqueFd file = fs::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!file.valid())
    return std::nullopt;
  auto read = fs::read_at_most(file.get(), max_machine_id_size);
  if (!read || read->larger)
    return std::nullopt;
  const std::string& text = read->bytes;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::nullopt;
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace kavro::platform::protect_detail
