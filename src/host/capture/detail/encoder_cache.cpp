#include "host/capture/detail/encoder_cache.hpp"

#include "core/errno_text.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/place_file.hpp"
#include "core/fs/write_in_place.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kavro::host {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint8_t kCacheVersion = 1;

// The file with its extension "json" replaced by "json.tmp".
stdfs::path temporary_path(const stdfs::path& path) {
  stdfs::path temporary = path;
  temporary.replace_extension(".json.tmp");
  return temporary;
}

// Written under the temporary name, then put in place; a failure leaves the old file.
Status write_and_place(const stdfs::path& path, std::string_view bytes) {
  const stdfs::path temporary = temporary_path(path);
  fs::UniqueFd file = fs::open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file)
    return fail(errno_text(errno));
  if (Status written = fs::write_all(file.get(), bytes); !written)
    return written;
  const fs::Placed placed = fs::place_written_file(std::move(file), temporary, path);
  if (!fs::file_is_in_place(placed))
    return fail(placed.error().text());
  return {};
}

} // namespace

Result<stdfs::path> encoder_cache_path(const Result<stdfs::path>& endpoint_root) {
  if (!endpoint_root)
    return fail(std::string(kHostNotInitialized) + ": " + endpoint_root.error().message);
  return *endpoint_root / "host" / std::string(kEncoderCacheFileName);
}

EncoderCacheFile load_encoder_cache(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return {};
  auto read = json::read_record<EncoderCacheFile>(text.str());
  if (!read || read->version != kCacheVersion)
    return {};
  return std::move(*read);
}

Status save_encoder_cache(const stdfs::path& path, const EncoderCacheFile& cache) {
  std::error_code error;
  stdfs::create_directories(path.parent_path(), error);
  if (error)
    return fail(error.message());
  return write_and_place(path, json::write_record(cache, {.layout = json::Layout::pretty}));
}

} // namespace kavro::host
