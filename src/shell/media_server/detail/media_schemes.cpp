/*
 * Answers the two local media schemes by turning a request into one file path for serve_file. In
 * both handlers shape_request either refuses with a finished response or yields an id and an item,
 * and the item must be one of the fixed names before a file is located. An asset's path comes from
 * the lookup and must pass the path policy; a rendered video's path is built from the id and
 * confined by comparing canonical paths.
 */
#include "shell/media_server/detail/media_schemes.hpp"

#include "core/text/utf8.hpp"
#include "shell/media_server/detail/file_reply.hpp"
#include "shell/media_server/request_shape.hpp"
#include "shell/path_components.hpp"

#include <array>
#include <cctype>
#include <system_error>
#include <utility>
#include <variant>

namespace kavro::shell::media {
namespace {

constexpr std::string_view kVideoMp4 = "video/mp4";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 12> kContentTypes{{
    {"mp4", "video/mp4"},
    {"m4a", "audio/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"aac", "audio/aac"},
}};

MediaResponse empty_not_found() {
  return text_reply(404, "");
}

} // namespace

Result<AssetFiles> no_asset_library(std::string_view /*id*/) {
  return fail("asset library unavailable");
}

std::string_view asset_content_type(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  // The file system library keeps the dot in the extension, while the table holds bare names.
  if (extension.starts_with('.'))
    extension.erase(0, 1);
  if (!text::is_valid_utf8(extension))
    extension.clear();
  // Lower case makes "MP4" match the entry "mp4". The cast to unsigned char is needed because
  // tolower is undefined for negative values other than EOF.
  for (char& c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const ContentType& entry : kContentTypes) {
    if (entry.extension == extension)
      return entry.type;
  }
  return kPlainText;
}

MediaResponse serve_asset(const MediaRequest& request, const AssetLookup& lookup,
                          const PathPolicySettings& path_policy) {
  auto shaped = shape_request(request, kAssetHost);
  if (auto* refused = std::get_if<MediaResponse>(&shaped))
    return std::move(*refused);
  const ShapedRequest& shape = std::get<ShapedRequest>(shaped);
  const std::string& item = shape.path.item;
  // Checked before the lookup, so a malformed request or an unknown item never reaches the asset
  // library.
  if (!shape.well_formed || (item != "original" && item != "thumbnail")) {
    return empty_not_found();
  }

  auto files = lookup(shape.path.id);
  if (!files)
    return empty_not_found();
  std::string path_text = files->original_path;
  if (item == "thumbnail") {
    // A missing thumbnail is not replaced by the original file.
    if (!files->thumbnail_path)
      return empty_not_found();
    path_text = *files->thumbnail_path;
  }
  // The path from the library record is not used as it stands: the policy decides on it, and the
  // type and the content below both come from the path it returns.
  auto resolved = validate_asset_file_path(path_text, path_policy);
  if (!resolved)
    return empty_not_found();
  return serve_file(*resolved, asset_content_type(*resolved), request, text_reply(404, kNotFound));
}

MediaResponse serve_rendered_media(const MediaRequest& request, const RuntimeRootSlot& root_slot) {
  auto shaped = shape_request(request, kMediaHost);
  if (auto* refused = std::get_if<MediaResponse>(&shaped))
    return std::move(*refused);
  const ShapedRequest& shape = std::get<ShapedRequest>(shaped);
  // One response serves every failure below, so the client cannot tell a missing project from a
  // path outside the projects folder.
  const MediaResponse not_found = text_reply(404, kNotFound);
  if (!shape.well_formed || shape.path.item != "final.mp4")
    return not_found;

  auto root = root_slot.root();
  if (!root)
    return not_found;
  const std::filesystem::path projects = *root / kProjectsFolder;
  const std::filesystem::path candidate = projects / shape.path.id / kRenderedVideo;
  std::error_code error;
  // Both paths are resolved, not just the candidate: if the projects folder is itself reached
  // through a link, a resolved candidate would not begin with the unresolved folder. canonical
  // also fails for a path that does not exist, so a project without a rendered video ends at the
  // second check.
  const auto resolved_projects = std::filesystem::canonical(projects, error);
  if (error)
    return not_found;
  const auto resolved_candidate = std::filesystem::canonical(candidate, error);
  if (error)
    return not_found;
  // Compared after links are resolved, so a project folder that links to a place outside the
  // projects folder gives 404.
  if (!path_starts_with(resolved_candidate, resolved_projects) ||
      !std::filesystem::is_regular_file(resolved_candidate, error)) {
    return not_found;
  }
  // The resolved path is handed on rather than the candidate, so the path that was checked is the
  // one that gets opened.
  return serve_file(resolved_candidate, kVideoMp4, request, not_found);
}

} // namespace kavro::shell::media
