#pragma once

// The steps image and voice-over generation share: the project with its target scene, the
// connection's base URL without trailing "/", the new media file's path and the projects root
// as the asynchronous task path asks for it.

#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/image_task.hpp"
#include "ai/media/detail/scene_media_protocol.hpp"
#include "ai/records/ai_project.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "ai/studio/service_environment.hpp"
#include "ai/transport/client.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kGenerationSceneMissing = "作品中找不到目标镜头";

// The project holds a scene of exactly that id.
Status check_generation_scene(const AiProject& project, std::string_view scene_id);

// What one kind of generation asks of its connection, each failure in its own words.
struct MediaConnectionRule {
  // The protocols the kind takes, each with the road its media comes by.
  std::span<const SceneMediaProtocol> protocols;
  std::string_view capability;
  std::string_view not_declared;
  std::optional<std::string> ProviderProfile::*model;
  std::string_view model_missing;
  std::string_view base_url_invalid;
};

// A resolved connection that passed its rule: a protocol of the list (exact), the capability
// declared, the model present and not blank (kept as stored), the base URL without trailing "/"
// parsing.
struct MediaConnection {
  ResolvedProvider resolved;
  // The rule's entry of the connection's protocol, with the road its media comes by.
  const SceneMediaProtocol* protocol;
  std::string model;
  std::string base_url;
  url::Url parsed_base_url;
};

// `resolved` when it passes the rule, each failure in the rule's words.
Result<MediaConnection> media_connection_of(ResolvedProvider resolved,
                                            const MediaConnectionRule& rule);

// The first steps of every generation after its input check: the project with its scene, the
// connection that passed its rule (both read on the blocking pool), and the client built for the
// connection's base URL with its two network permissions.
struct GenerationStart {
  AiProject project;
  MediaConnection connection;
  AiClient client;
};

boost::asio::awaitable<Result<GenerationStart>>
start_generation(std::string_view project_id, std::string_view scene_id,
                 std::string_view provider_id, const MediaConnectionRule& rule,
                 const AiServiceEnvironment& environment, const TransportSettings& transport);

// The media of a "generic-media" connection through its asynchronous task, the task records
// kept below the environment's projects root and the job registered in its table of
// asynchronous jobs. `job.project_folder` is filled in here.
boost::asio::awaitable<Result<std::string>>
run_generic_media_task(AsyncImageJob job, std::string_view project_id,
                       const AiServiceEnvironment& environment, const TransportSettings& transport,
                       const AsyncImageTiming& timing);

// `base_url` with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view base_url);

bool declares_capability(const std::vector<std::string>& capabilities, std::string_view name);

// "<projects root>/<project id>/<folder>/<scene id>-<fresh uuid>.<extension>".
Result<std::filesystem::path> new_scene_media_path(std::string_view project_id,
                                                   std::string_view folder,
                                                   std::string_view scene_id,
                                                   std::string_view extension,
                                                   const AiServiceEnvironment& environment);

// The environment's projects root for the asynchronous task records.
ProjectsRoot generation_projects_root(const AiServiceEnvironment& environment);

} // namespace kavro::ai
