/*
 * Drives one generation from the caller's order to a recorded revision, with a kind's table
 * supplying the steps that differ. `generate_scene_media` keeps the order, the started generation
 * and the bytes in its own coroutine frame, and passes the reader and the finish small bundles
 * that mostly refer into that frame. `read_scene_media` picks the way to the bytes from the road
 * of the connection's protocol. The kind's finish can then use `new_scene_revision` and
 * `record_scene_revision`, in that order, since the change to record holds the revision. The first
 * step that fails ends the run with its error.
 */
#include "ai/media/detail/scene_media_generation.hpp"

#include "ai/media/detail/image_task.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/transport/mapping_media.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/path_components.hpp"

#include <utility>
#include <variant>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// One failed check refuses the whole order, and the caller hears the kind's single message
// whichever input was at fault. The blank check comes before the kind's own limit, so that
// function need not handle blank text.
bool inputs_valid(const SceneMediaKind& kind, const SceneMediaOrder& order) {
  return is_uuid_text(order.job_id) && is_uuid_text(order.project_id) &&
         is_uuid_text(order.scene_id) && !text::is_blank(order.text) &&
         kind.text_within_limit(order.text);
}

// The media by the road the kind's rule gives the connection's protocol.
asio::awaitable<Result<std::string>> read_scene_media(const SceneMediaKind& kind,
                                                      const SceneMediaRoad& road,
                                                      const SceneMediaRequest& request,
                                                      const GenerationStart& started,
                                                      const SceneMediaOrder& order) {
  const ResolvedProvider& resolved = started.connection.resolved;
  const ProviderProfile& profile = resolved.profile;
  // The road is a variant of three: a function pointer is called directly, the mapping tag is
  // tested next, and what remains is the asynchronous task. A fourth road would fall into the task
  // branch unless it gets its own test here.
  if (const SceneMediaReader* read = std::get_if<SceneMediaReader>(&road))
    co_return co_await (*read)(request);
  if (std::holds_alternative<ThroughHttpMapping>(road)) {
    auto media = co_await run_http_mapping_media(profile, resolved.api_key, request.adapter.model,
                                                 request.adapter.prompt, *order.environment.uploads,
                                                 order.settings.transport);
    if (!media)
      co_return std::unexpected(std::move(media.error()));
    co_return std::string(media->begin(), media->end());
  }
  // The task mapping names its model `imageModel`; for a voice-over that is the speech model.
  ProviderProfile connection = profile;
  // The model is set on a copy, so the profile in `started` stays as it was loaded; the outcome
  // later takes the connection id from it.
  connection.image_model = started.connection.model;
  AsyncImageJob job{.connection = std::move(connection),
                    .api_key = resolved.api_key,
                    .project_folder = {},
                    .scene_id = order.scene_id,
                    .job_id = order.job_id,
                    .prompt = std::string(request.adapter.prompt),
                    .aspect_ratio = started.project.aspect_ratio,
                    .kind = kind.task_kind};
  co_return co_await run_generic_media_task(std::move(job), order.project_id, order.environment,
                                            order.settings.transport, order.settings.async_timing);
}

} // namespace

asio::awaitable<Result<AssetRevision>> generate_scene_media(const SceneMediaKind& kind,
                                                            SceneMediaOrder order) {
  if (!inputs_valid(kind, order))
    co_return fail(kind.input_invalid);
  auto started =
      co_await start_generation(order.project_id, order.scene_id, order.provider_id,
                                kind.connection, order.environment, order.settings.transport);
  if (!started)
    co_return std::unexpected(std::move(started.error()));
  const AiProject& project = started->project;
  const MediaConnection& connection = started->connection;
  const ProviderProfile& profile = connection.resolved.profile;
  // From here two texts exist: `sent` goes to the provider, while `order.text` stays the caller's
  // own and becomes the revision's source text.
  auto sent = kind.sent_text(order.text, project);
  if (!sent)
    co_return std::unexpected(std::move(sent.error()));

  // `voice` and `protocol` are views into `order` and `started`, so neither may be moved from or
  // changed until the reader has finished.
  const SceneMediaRequest request{.adapter = {.base_url = connection.base_url,
                                              .parsed_base_url = connection.parsed_base_url,
                                              .client = started->client,
                                              .api_key = connection.resolved.api_key,
                                              .model = connection.model,
                                              .model_metadata = profile.model_metadata,
                                              .prompt = *sent,
                                              .ratio = project.aspect_ratio,
                                              .transport = order.settings.transport},
                                  .voice = order.voice,
                                  .protocol = profile.protocol};
  // The same road chooses the reader now and sets `asynchronous` below, so the way the bytes came
  // and the closing of the task record cannot disagree.
  const SceneMediaRoad& road = connection.protocol->road;
  auto bytes = co_await read_scene_media(kind, road, request, *started, order);
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));

  // The outcome holds only a reference to the bytes, so they need an owner in this frame that
  // lasts until the finish is done.
  const std::string held = std::move(*bytes);
  const SceneMediaOutcome outcome{.project_id = order.project_id,
                                  .scene_id = order.scene_id,
                                  .connection_id = profile.id,
                                  .source_text = order.text,
                                  .aspect_ratio = project.aspect_ratio,
                                  .asynchronous =
                                      std::holds_alternative<ThroughAsynchronousTask>(road),
                                  .bytes = held,
                                  .environment = order.environment,
                                  .settings = order.settings};
  // Awaited here instead of handing the awaitable back: the frame must stay alive while the finish
  // uses the references in `outcome`.
  co_return co_await kind.finish(outcome);
}

// Each call draws a new UUID and reads the clock again, so one result should get one call, with
// the same revision used for the project and for the answer.
AssetRevision new_scene_revision(const SceneMediaOutcome& outcome,
                                 const std::filesystem::path& file,
                                 std::optional<std::string> aspect_ratio) {
  return AssetRevision{.id = Uuid::new_v4().to_string(),
                       .path = shell::path_text(file),
                       .created_at = now_rfc3339(*outcome.environment.clock),
                       .aspect_ratio = std::move(aspect_ratio),
                       .source_text = outcome.source_text};
}

Status record_scene_revision(const SceneMediaOutcome& outcome, const ProjectChange& change) {
  // The project is updated before the task record is closed. If the update fails, its error
  // returns at once and the record is left unclosed, so it is not marked consumed for a result the
  // project does not hold.
  if (auto updated = update_project_locked(outcome.project_id, change, outcome.environment);
      !updated)
    return updated;
  if (!outcome.asynchronous)
    return {};
  return mark_image_task_consumed(outcome.project_id, outcome.scene_id, outcome.connection_id,
                                  generation_projects_root(outcome.environment));
}

} // namespace kavro::ai
