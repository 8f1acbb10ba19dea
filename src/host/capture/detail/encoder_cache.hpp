#pragma once

// The encoder cache file "encoder-adaptation-v1.json" in the folder "host" of the ADB endpoint:
// which encoder the adaptation accepted for a device, read once and written back whole after
// every change.

#include "core/json/record.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kScrcpyVersion = "3.3.4";
inline constexpr std::string_view kEncoderCacheFileName = "encoder-adaptation-v1.json";
inline constexpr std::string_view kHostNotInitialized = "Kavro runtime must initialize before Host";

struct EncoderCacheEntry {
  std::string identity;
  std::string last_serial;
  std::string encoder;
  std::string capability_fingerprint;
  std::string scrcpy_version;

  friend bool operator==(const EncoderCacheEntry&, const EncoderCacheEntry&) = default;

  static constexpr auto json_record = json::record(
      "struct EncoderCacheEntry", json::field("identity", &EncoderCacheEntry::identity),
      json::field("last_serial", &EncoderCacheEntry::last_serial),
      json::field("encoder", &EncoderCacheEntry::encoder),
      json::field("capability_fingerprint", &EncoderCacheEntry::capability_fingerprint),
      json::field("scrcpy_version", &EncoderCacheEntry::scrcpy_version));
};

struct EncoderCacheFile {
  std::uint8_t version = 1;
  std::vector<EncoderCacheEntry> entries;

  friend bool operator==(const EncoderCacheFile&, const EncoderCacheFile&) = default;

  static constexpr auto json_record =
      json::record("struct EncoderCacheFile", json::field("version", &EncoderCacheFile::version),
                   json::field("entries", &EncoderCacheFile::entries));
};

// The endpoint root, "host", the file name. Before the endpoint is initialised the calling task
// cannot go on: the answer is kHostNotInitialized, ": " and the endpoint root's error.
Result<std::filesystem::path>
encoder_cache_path(const Result<std::filesystem::path>& endpoint_root);

// The entries of a readable file of version 1; anything else gives an empty cache, silently.
EncoderCacheFile load_encoder_cache(const std::filesystem::path& path);

// The whole cache, pretty-printed, through the atomic save with the temporary "<name>.json.tmp":
// a failure leaves the old file and no temporary. Its callers stay silent about a failure (the next
// save writes the whole list again); the answer is for whoever must see the file.
Status save_encoder_cache(const std::filesystem::path& path, const EncoderCacheFile& cache);

} // namespace kavro::host
