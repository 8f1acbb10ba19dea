/*
 * Gathers what a generation needs before it calls a provider. start_generation loads the project,
 * checks the scene, resolves the provider, applies the rule through media_connection_of and builds
 * the client, stopping at the first failure. run_generic_media_task instead hands a job to the
 * asynchronous task path, with a backend and a projects root taken from the environment.
 */
#include "ai/media/detail/generation_steps.hpp"

#include "ai/media/detail/generic_media_tasks.hpp"
#include "ai/studio/data_folders.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/transport/policy.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <algorithm>

namespace kavro::ai {

// The ids must match exactly; a project without scenes fails as well.
Status check_generation_scene(const AiProject& project, std::string_view scene_id) {
  if (std::ranges::none_of(project.scenes,
                           [&](const AiScene& scene) { return scene.id == scene_id; }))
    return fail(kGenerationSceneMissing);
  return {};
}

Result<MediaConnection> media_connection_of(ResolvedProvider resolved,
                                            const MediaConnectionRule& rule) {
  const ProviderProfile& profile = resolved.profile;
  const SceneMediaProtocol* protocol = find_scene_media_protocol(rule.protocols, profile.protocol);
  if (protocol == nullptr || !declares_capability(profile.capabilities, rule.capability))
    return fail(rule.not_declared);
  // The rule holds a pointer to a member, so the same check can read whichever model field a kind
  // of generation uses.
  const std::optional<std::string>& model = profile.*rule.model;
  if (!model || text::is_blank(*model))
    return fail(rule.model_missing);
  std::string base_url(without_trailing_slashes(profile.base_url));
  auto parsed = url::Url::parse(base_url);
  if (!parsed)
    return fail(rule.base_url_invalid);
  // Copied because model refers into resolved, which the next statement moves away. The protocol
  // pointer stays valid, as it points into the rule's list.
  std::string chosen = *model;
  return MediaConnection{.resolved = std::move(resolved),
                         .protocol = protocol,
                         .model = std::move(chosen),
                         .base_url = std::move(base_url),
                         .parsed_base_url = std::move(*parsed)};
}

boost::asio::awaitable<Result<GenerationStart>>
start_generation(std::string_view project_id, std::string_view scene_id,
                 std::string_view provider_id, const MediaConnectionRule& rule,
                 const AiServiceEnvironment& environment, const TransportSettings& transport) {
  auto project = co_await load_project_on_pool(std::string(project_id), environment);
  if (!project)
    co_return std::unexpected(std::move(project.error()));
  // The scene is checked before the provider is resolved, so a wrong scene id is reported first.
  if (auto scene = check_generation_scene(*project, scene_id); !scene)
    co_return std::unexpected(std::move(scene.error()));
  auto resolved = co_await resolve_enabled_provider_on_pool(std::string(provider_id), environment);
  if (!resolved)
    co_return std::unexpected(std::move(resolved.error()));
  auto connection = media_connection_of(std::move(*resolved), rule);
  if (!connection)
    co_return std::unexpected(std::move(connection.error()));
  auto client = co_await build_ai_client(
      connection->parsed_base_url,
      read_network_permissions(connection->resolved.profile.model_metadata), transport);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  co_return GenerationStart{.project = std::move(*project),
                            .connection = std::move(*connection),
                            .client = std::move(*client)};
}

boost::asio::awaitable<Result<std::string>>
run_generic_media_task(AsyncImageJob job, std::string_view project_id,
                       const AiServiceEnvironment& environment, const TransportSettings& transport,
                       const AsyncImageTiming& timing) {
  co_return co_await start_async_image_task(
      std::move(job), project_id, *environment.jobs,
      generic_media_task_backend(environment.uploads, transport),
      generation_projects_root(environment), timing);
}

// Returns a view into the caller's text, which must outlive it. "/v1//" becomes "/v1", and a text
// made only of slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  return base_url;
}

bool declares_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::ranges::find(capabilities, name) != capabilities.end();
}

Result<std::filesystem::path> new_scene_media_path(std::string_view project_id,
                                                   std::string_view folder,
                                                   std::string_view scene_id,
                                                   std::string_view extension,
                                                   const AiServiceEnvironment& environment) {
  auto root = projects_root_dir(*environment.root_slot);
  if (!root)
    return std::unexpected(std::move(root.error()));
  // Only composes the path. The fresh UUID gives repeated generations of one scene separate names:
  // "s1" with "png" gives "s1-", the UUID and ".png".
  return *root / std::string(project_id) / std::string(folder) /
         (std::string(scene_id) + "-" + Uuid::new_v4().to_string() + "." + std::string(extension));
}

ProjectsRoot generation_projects_root(const AiServiceEnvironment& environment) {
  // Captures the slot alone, not the environment reference, and looks up the root at each call
  // rather than once here.
  return [root_slot = environment.root_slot] { return projects_root_dir(*root_slot); };
}

} // namespace kavro::ai
