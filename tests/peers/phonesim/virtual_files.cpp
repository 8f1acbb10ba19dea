/*
 * Keeps a file system in memory as one ordered map from normalized absolute path to node. There is
 * no tree: a folder's contents are the keys that start with its path and a slash, which sort next
 * to each other, and list() and remove() rely on that. Public operations normalize their paths,
 * then look them up under mutex_. A relative path normalizes to an empty string, which is never a
 * key, so it is treated as missing.
 */
#include "tests/peers/phonesim/virtual_files.hpp"

#include <chrono>

namespace kavro::phonesim {
namespace {

constexpr std::string_view kNoSuchFile = "No such file or directory";
constexpr std::string_view kNotADirectory = "Not a directory";
constexpr std::string_view kIsADirectory = "Is a directory";
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kFolderMode = 0771;
// What a phone's file system gives as a folder's size.
constexpr std::uint64_t kFolderSize = 4096;

std::uint32_t now_seconds() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Expects a normalized path: "/data/local" gives "/data", and "/sdcard" gives "/".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether `path` lies directly inside the folder `dir`, giving its name.
std::optional<std::string> child_name(const std::string& dir, const std::string& path) {
  // The root already ends in a slash. For "/data", the path "/data/local" gives "local", while
  // "/data/local/tmp" leaves "local/tmp" and is refused as deeper.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string rest = path.substr(prefix.size());
  if (rest.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return rest;
}

} // namespace

std::uint32_t FileInfo::st_mode() const {
  // The mask drops any type bits in mode before the real type is added: a regular file with 0644
  // gives 0100644.
  return (directory ? kTypeDirectory : kTypeRegular) | (mode & 07777);
}

VirtualFiles::VirtualFiles() {
  // The root must exist first, because make_dirs_locked() climbs until it meets an existing
  // folder. No lock is needed while the object is still being constructed.
  nodes_["/"] = Node{FileInfo{true, 0755, kFolderSize, now_seconds()}, {}};
  for (const char* dir : {"/sdcard", "/data/local/tmp"}) {
    (void)make_dirs_locked(dir);
  }
}

// Resolves "." and ".." and drops repeated or trailing slashes: "/sdcard/./a/../b//" becomes
// "/sdcard/b". A ".." at the root stays at the root.
std::string VirtualFiles::normalize(std::string_view path) {
  if (!path.starts_with('/')) {
    return {};
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// The caller holds mutex_. Recursion climbs to the nearest existing ancestor and creates folders
// from there down, so "/data/local/tmp" adds "/data", then "/data/local", then itself. If that
// ancestor is a file, the call fails before anything is created.
Status VirtualFiles::make_dirs_locked(const std::string& path) {
  if (path.empty()) {
    return fail(kNoSuchFile);
  }
  if (const auto it = nodes_.find(path); it != nodes_.end()) {
    return it->second.info.directory ? Status{} : fail(kNotADirectory);
  }
  if (path != "/") {
    if (auto parent = make_dirs_locked(parent_of(path)); !parent) {
      return parent;
    }
  }
  nodes_[path] = Node{FileInfo{true, kFolderMode, kFolderSize, now_seconds()}, {}};
  return {};
}

Status VirtualFiles::make_dirs(std::string_view path) {
  const std::lock_guard lock(mutex_);
  return make_dirs_locked(normalize(path));
}

Status VirtualFiles::write(std::string_view path, std::string content, std::uint32_t mode,
                           std::optional<std::uint32_t> mtime) {
  const std::string key = normalize(path);
  if (key.empty() || key == "/") {
    return fail(std::string(key.empty() ? kNoSuchFile : kIsADirectory));
  }
  const std::lock_guard lock(mutex_);
  // Checked first, since the assignment below replaces whatever node has this key. An existing
  // file is overwritten whole, and missing parent folders are created.
  if (const auto it = nodes_.find(key); it != nodes_.end() && it->second.info.directory) {
    return fail(kIsADirectory);
  }
  if (auto parent = make_dirs_locked(parent_of(key)); !parent) {
    return parent;
  }
  // Read before content is moved into the node.
  const auto size = content.size();
  nodes_[key] =
      Node{FileInfo{false, mode & 07777, size, mtime.value_or(now_seconds())}, std::move(content)};
  return {};
}

std::optional<std::string> VirtualFiles::read(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(normalize(path));
  if (it == nodes_.end() || it->second.info.directory) {
    return std::nullopt;
  }
  return it->second.content;
}

std::optional<FileInfo> VirtualFiles::stat(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(normalize(path));
  if (it == nodes_.end()) {
    return std::nullopt;
  }
  return it->second.info;
}

Result<std::vector<std::pair<std::string, FileInfo>>>
VirtualFiles::list(std::string_view path) const {
  const std::string key = normalize(path);
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(key);
  if (it == nodes_.end()) {
    return fail(kNoSuchFile);
  }
  if (!it->second.info.directory) {
    return fail(kNotADirectory);
  }
  std::vector<std::pair<std::string, FileInfo>> entries;
  const std::string prefix = key == "/" ? key : key + "/";
  // upper_bound skips the root's own key, which equals its prefix. The range also holds deeper
  // descendants, which child_name() filters out; the entries come out in key order.
  for (auto child = nodes_.upper_bound(prefix);
       child != nodes_.end() && child->first.starts_with(prefix); ++child) {
    if (auto name = child_name(key, child->first)) {
      entries.emplace_back(std::move(*name), child->second.info);
    }
  }
  return entries;
}

// Never creates a file, so data that arrives after a removal does not bring it back. The
// modification time stays as it was.
bool VirtualFiles::append(std::string_view path, std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(normalize(path));
  if (it == nodes_.end() || it->second.info.directory) {
    return false;
  }
  it->second.content += bytes;
  it->second.info.size = it->second.content.size();
  return true;
}

bool VirtualFiles::set_mode_and_time(std::string_view path, std::uint32_t mode,
                                     std::uint32_t mtime) {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(normalize(path));
  if (it == nodes_.end() || it->second.info.directory) {
    return false;
  }
  // Callers may pass type bits as well: 0100644 is stored as 0644.
  it->second.info.mode = mode & 07777;
  it->second.info.mtime = mtime;
  return true;
}

Status VirtualFiles::rename(std::string_view from, std::string_view to) {
  const std::string source = normalize(from);
  const std::string target = normalize(to);
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(source);
  if (source.empty() || target.empty() || it == nodes_.end()) {
    return fail(kNoSuchFile);
  }
  // Unlike write(), this does not create the target's folder; it has to exist already.
  const auto folder = nodes_.find(parent_of(target));
  if (folder == nodes_.end()) {
    return fail(kNoSuchFile);
  }
  if (!folder->second.info.directory) {
    return fail(kNotADirectory);
  }
  if (const auto existing = nodes_.find(target);
      existing != nodes_.end() && existing->second.info.directory) {
    return fail(kIsADirectory);
  }
  // The node is taken out before its old key is erased and stored afterwards, so renaming a file
  // to its own path keeps it. A file already at the target is replaced.
  Node node = std::move(it->second);
  nodes_.erase(it);
  nodes_[target] = std::move(node);
  return {};
}

// Removes a folder together with everything below it; the root is refused.
bool VirtualFiles::remove(std::string_view path) {
  const std::string key = normalize(path);
  if (key.empty() || key == "/") {
    return false;
  }
  const std::lock_guard lock(mutex_);
  if (nodes_.erase(key) == 0) {
    return false;
  }
  // Children sort after "key/", not necessarily right after "key" ("key-x" comes between).
  const std::string prefix = key + "/";
  // For a plain file no key starts with this prefix, so the range is empty and the second erase
  // does nothing.
  auto last = nodes_.lower_bound(prefix);
  const auto first = last;
  while (last != nodes_.end() && last->first.starts_with(prefix)) {
    ++last;
  }
  nodes_.erase(first, last);
  return true;
}

} // namespace kavro::phonesim
