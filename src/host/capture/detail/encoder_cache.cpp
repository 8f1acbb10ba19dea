/*
 * Locates, loads and saves the encoder cache as one JSON record; loading turns trouble into an
 * empty cache, while saving reports it.
 */
#include "host/capture/detail/encoder_cache.hpp"

#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"

#include <string>

namespace kavro::host {
namespace {

namespace stdfs = std::filesystem;

// Raising this discards every file already written. The default in EncoderCacheFile must change
// with it, or freshly saved files would be refused on the next load.
constexpr std::uint8_t kCacheVersion = 1;

// The file's name with its extension "json" replaced by "json.tmp".
std::string temporary_name(const stdfs::path& path) {
  stdfs::path temporary = path.filename();
  temporary.replace_extension(".json.tmp");
  return temporary.string();
}

} // namespace

Result<stdfs::path> encoder_cache_path(const Result<stdfs::path>& endpoint_root) {
  if (!endpoint_root)
    return fail(std::string(kHostNotInitialized) + ": " + endpoint_root.error().message);
  return *endpoint_root / "host" / std::string(kEncoderCacheFileName);
}

EncoderCacheFile load_encoder_cache(const stdfs::path& path) {
  auto text = fs::read_store_file(path);
  // The first test catches a failed read, the second a read that yielded no text.
  if (!text || !*text)
    return {};
  auto read = json::read_record<EncoderCacheFile>(**text);
  if (!read || read->version != kCacheVersion)
    return {};
  return std::move(*read);
}

Status save_encoder_cache(const stdfs::path& path, const EncoderCacheFile& cache) {
  return fs::save_file_atomically(path, json::write_record(cache, {.layout = json::Layout::pretty}),
                                  {.temporary_name = temporary_name(path)});
}

} // namespace kavro::host
