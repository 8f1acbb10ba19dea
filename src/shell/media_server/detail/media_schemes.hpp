#pragma once

// The two local media schemes. `kavro-asset` serves an asset library file ("original") or its
// thumbnail ("thumbnail") by asset id; `kavro-media` serves a project's rendered video
// (`KavroProjects/<id>/renders/final.mp4` under the runtime root), confined to the projects
// folder after every link is resolved. Both take one request and return one response; every
// failure is a response. They block (file system, asset database): callers on the runtime run
// them on the blocking pool.

#include "core/result.hpp"
#include "shell/media_server/detail/media_exchange.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_root.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell::media {

inline constexpr std::string_view kProjectsFolder = "KavroProjects";
inline constexpr std::string_view kRenderedVideo = "renders/final.mp4";

// The files of one asset as its library record holds them.
struct AssetFiles {
  std::string original_path;
  std::optional<std::string> thumbnail_path;
};

// Looks an asset up by its id text; an error when the library does not hold it.
using AssetLookup = std::function<Result<AssetFiles>(std::string_view id)>;

// The lookup while the program has no asset library: no id is known.
Result<AssetFiles> no_asset_library(std::string_view id);

// The Content-Type of an asset file by its extension.
std::string_view asset_content_type(const std::filesystem::path& file);

MediaResponse serve_asset(const MediaRequest& request, const AssetLookup& lookup,
                          const PathPolicySettings& path_policy);

MediaResponse serve_rendered_media(const MediaRequest& request, const RuntimeRootSlot& root_slot);

} // namespace kavro::shell::media
