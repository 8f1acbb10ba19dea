#include "download/extract/extractor_process.hpp"

namespace kavro::download {

std::string_view built_in_extractor_manifest() {
  static constexpr std::string_view kManifest =
#include "media_extractor_manifest.inc"
      ;
  return kManifest;
}

} // namespace kavro::download
