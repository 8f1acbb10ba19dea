#pragma once

// One generated image, voice-over or video of a scene; alone, the reply of the generation
// commands.

#include "core/fs/path_from_text.hpp"
#include "core/json/path_text_codec.hpp"
#include "core/json/record.hpp"

#include <optional>
#include <string>

namespace kavro::ai {

struct AssetRevision {
  std::string id;
  fs::PathText path;
  std::string created_at;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> source_text;

  friend bool operator==(const AssetRevision&, const AssetRevision&) = default;

  using A = AssetRevision;
  // The two optional texts may be cut off the array form as well.
  static constexpr auto json_record =
      json::record("struct AssetRevision", json::field("id", &A::id), json::field("path", &A::path),
                   json::field("createdAt", &A::created_at),
                   json::optional_field("aspectRatio", &A::aspect_ratio),
                   json::optional_field("sourceText", &A::source_text))
          .signed_exponents_in_messages();
};

// Appends the compact form: the answer of the generation commands.
void write_asset_revision_compact(const AssetRevision& revision, std::string& out);

} // namespace kavro::ai
