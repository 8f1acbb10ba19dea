/*
 * Supplies the manifest text compiled into the program and the engine version read out of it.
 */
#include "download/extract/extractor_manifest.hpp"

#include "core/json/reader.hpp"

#include <string>

namespace kavro::download {

std::string_view built_in_extractor_manifest() {
  static constexpr std::string_view kManifest =
#include "media_extractor_manifest.inc"
      ;
  return kManifest;
}

std::string_view packaged_engine_version() {
  // Parsed once, on the first call. The static string keeps the returned view valid for later
  // callers; a manifest that does not parse gives an empty version.
  static const std::string version = [] {
    const auto manifest = json::parse(built_in_extractor_manifest());
    const json::Value* member = manifest ? json::find_member(*manifest, "version") : nullptr;
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
  }();
  return version;
}

} // namespace kavro::download
