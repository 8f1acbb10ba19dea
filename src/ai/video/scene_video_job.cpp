/*
 * Runs the video job of one scene, from its arguments to a stored revision. After the job is
 * registered, the provider and project are loaded and a request and its fingerprint are built from
 * them. The job then submits a new task, goes on with the stored one or returns a revision that is
 * already there. The task is stored before the paid call and again after it, so that a later job
 * can tell what may have been charged. Polling and download are left to wait_video_task(), which
 * works on the same task object.
 */
#include "ai/video/scene_video_job.hpp"

#include "ai/studio/project_store.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/video/detail/capability_checks.hpp"
#include "ai/video/detail/scene_submission.hpp"
#include "ai/video/video_job_registry.hpp"
#include "core/async/stop.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <array>

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

// The four ids must parse as UUIDs; the scene id later becomes part of the video's file name. The
// prompt limit counts bytes, not characters: a Chinese character usually takes 3 bytes in UTF-8. A
// prompt of exactly the limit is accepted.
bool arguments_valid(const VideoJobArguments& arguments) {
  for (const std::string* id :
       {&arguments.job_id, &arguments.project_id, &arguments.scene_id, &arguments.provider_id}) {
    if (!Uuid::parse(*id))
      return false;
  }
  return !text::is_blank(arguments.prompt) && arguments.prompt.size() <= kMaxVideoJobPromptBytes;
}

bool has_capability(const ProviderProfile& profile, std::string_view capability) {
  return std::ranges::find(profile.capabilities, capability) != profile.capabilities.end();
}

// The pointer leads into `project`, so it is good only while that object lives and its scenes stay
// unchanged. Null means that no scene has the id.
const AiScene* job_scene(const AiProject& project, std::string_view scene_id) {
  for (const AiScene& scene : project.scenes) {
    if (scene.id == scene_id)
      return &scene;
  }
  return nullptr;
}

// The job's request: the scene's basic inputs, then the connection's advanced parameters.
Result<VideoGenerationRequest> job_request(const ResolvedProvider& provider,
                                           const AiProject& project, const AiScene& scene,
                                           const std::string& prompt) {
  // A connection without a video model gives an empty model text. Metadata that is not an object,
  // or has no "videoRequest", leaves the basic request as it is; only a member that is present
  // goes through the checks of apply_advanced_video_parameters().
  VideoGenerationRequest request;
  request.prompt = prompt;
  request.model = provider.profile.video_model.value_or("");
  request.aspect_ratio = project.aspect_ratio;
  request.duration = scene.duration_seconds;
  const json::Value& metadata = provider.profile.model_metadata;
  if (!metadata.is_object())
    return request;
  const json::Value* advanced = json::find_member(metadata, "videoRequest");
  if (advanced == nullptr)
    return request;
  return apply_advanced_video_parameters(std::move(request), *advanced);
}

// The revision a ready task left in its scene.
Result<AssetRevision> stored_revision(const AiScene& scene) {
  // A missing id and an id that matches no revision end in the same error, so a ready task without
  // its video is refused, not generated again.
  if (scene.video_revision_id) {
    for (const AssetRevision& revision : scene.video_revisions) {
      if (revision.id == *scene.video_revision_id)
        return revision;
    }
  }
  return fail(kReadyVideoRevisionMissing);
}

// Owns its arguments but borrows the app handle and the context, which must both live until run()
// has finished.
class SceneVideoJob {
public:
  SceneVideoJob(shell::AppHandle& app, VideoJobArguments arguments, const VideoJobContext& context)
      : app_(app), arguments_(std::move(arguments)), context_(context) {}

  asio::awaitable<Result<AssetRevision>> run(shell::JobRegistration registration) {
    if (!arguments_valid(arguments_))
      co_return fail(kVideoJobArgumentsInvalid);
    auto guard = register_video_job(context_.environment.jobs->video, arguments_.job_id,
                                    arguments_.project_id, arguments_.scene_id);
    // Called before the result is looked at, so it is reached for a refused registration as well
    // as for an accepted one.
    registration.done();
    if (!guard)
      co_return std::unexpected(std::move(guard.error()));
    // The guard unregisters this job on every way out from here on.
    co_return co_await registered(guard->stop_token());
  }

private:
  // Holds the stop token by value, because the wait further down keeps only a reference to it.
  asio::awaitable<Result<AssetRevision>> registered(async::StopToken stop) {
    const AiServiceEnvironment& environment = context_.environment;
    const std::string& provider_id = arguments_.provider_id;
    auto provider = co_await resolve_enabled_provider_on_pool(provider_id, environment);
    if (!provider)
      co_return std::unexpected(std::move(provider.error()));
    const ProviderProfile& profile = provider->profile;
    if (!has_capability(profile, "video"))
      co_return fail(kVideoCapabilityMissing);
    auto backend = video_adapter_for_provider(profile, provider->api_key);
    if (!backend)
      co_return std::unexpected(std::move(backend.error()));
    const std::string& project_id = arguments_.project_id;
    auto project = co_await load_project_on_pool(project_id, environment);
    if (!project)
      co_return std::unexpected(std::move(project.error()));
    const AiScene* scene = job_scene(*project, arguments_.scene_id);
    if (scene == nullptr)
      co_return fail(kVideoSceneMissing);
    auto request = job_request(*provider, *project, *scene, arguments_.prompt);
    if (!request)
      co_return std::unexpected(std::move(request.error()));
    // The fingerprint covers provider, protocol, model, the finished request, prompt, aspect ratio
    // and duration, and is later compared with the one in the stored task. The separate fields
    // after it serve the second comparison in find_resumable_video_task().
    const VideoJobInputs inputs{
        video_input_fingerprint(
            video_service_key(provider_id, profile.protocol, profile.video_model.value_or("")),
            *request, arguments_.prompt, project->aspect_ratio, scene->duration_seconds),
        profile.protocol,
        provider_id,
        arguments_.prompt,
        project->aspect_ratio,
        scene->duration_seconds};
    // A resumed job submits nothing, so its request need not pass the checks for a new one.
    if (!arguments_.resume) {
      if (auto capable = check_video_capabilities(*backend, *request); !capable)
        co_return std::unexpected(std::move(capable.error()));
    }
    auto task = chosen_task(*scene, inputs);
    if (!task)
      co_return std::unexpected(std::move(task.error()));
    // A ready task ends the job here, without a call to the provider and without storing anything.
    if (std::holds_alternative<AssetRevision>(*task))
      co_return std::get<AssetRevision>(*task);
    // A reference into the variant, so submit() and the wait change this very task. A resumed task
    // takes over the id of the present job and loses the error of the earlier one.
    VideoTask& job_task = std::get<VideoTask>(*task);
    job_task.job_id = arguments_.job_id;
    job_task.error.reset();
    // Must succeed before the paid call. If the program ends during the submission, the project
    // still holds a "submitting" task without a ticket, and a resume refuses that instead of
    // paying again.
    if (auto stored = co_await record(job_task); !stored)
      co_return std::unexpected(std::move(stored.error()));
    // Holds for new tasks only: chosen_task() turns away a resumed task that has no ticket.
    if (!job_task.ticket) {
      if (auto submitted = co_await submit(*backend, *request, job_task); !submitted)
        co_return std::unexpected(std::move(submitted.error()));
    }
    // A copy, so that the wait's ticket does not depend on the task object it changes as it goes.
    const VideoTicket ticket = *job_task.ticket;
    const VideoWaitScene wait_scene{project_id, arguments_.scene_id, project->aspect_ratio,
                                    arguments_.prompt};
    auto revision = co_await wait_video_task(*provider, stop, *backend, ticket, job_task, app_,
                                             wait_scene, context_);
    // Adds the error text but leaves the state alone. After the time limit, for example, the task
    // may read "processing" with an error and can still be resumed.
    if (!revision) {
      job_task.error = revision.error().message;
      // The wait's own text is the answer even when this last store fails.
      (void)co_await record(job_task);
    }
    co_return revision;
  }

  // The task the job goes on with, the stored revision of a ready task on resume, or a refusal.
  Result<std::variant<VideoTask, AssetRevision>> chosen_task(const AiScene& scene,
                                                             const VideoJobInputs& inputs) const {
    const std::optional<VideoTask>& stored = scene.video_task;
    if (arguments_.resume) {
      // The order of the tests matters: an ended task is refused first, then a ready one yields
      // its revision even if it has no ticket, and only then is a missing ticket an error. `state`
      // refers into `resumable`, which therefore must not be moved from before the last return.
      auto resumable = find_resumable_video_task(stored, inputs);
      if (!resumable)
        return fail(kNoResumableVideoTask);
      const std::string& state = resumable->state;
      if (state == video_task_state::failed || state == video_task_state::cancelled)
        return fail(kResumedTaskEnded);
      if (state == video_task_state::ready) {
        auto revision = stored_revision(scene);
        if (!revision)
          return std::unexpected(std::move(revision.error()));
        return *revision;
      }
      // Without a ticket nobody can say whether the earlier submission was accepted, so going on
      // could mean paying twice.
      if (!resumable->ticket)
        return fail(kEarlierVideoSubmitUnconfirmed);
      return std::move(*resumable);
    }
    // A new task takes the place of the stored one in the scene, so one that is still active
    // blocks it; otherwise its ticket would be lost.
    if (is_video_task_active(stored))
      return fail(kSceneVideoTaskActive);
    return VideoTask{arguments_.job_id,  arguments_.provider_id,
                     inputs.fingerprint, std::string(video_task_state::submitting),
                     std::nullopt,       std::nullopt,
                     std::nullopt};
  }

  // The paid call. Accepted: "queued" with the ticket. Refused by the provider, or failed before
  // any request left (nothing can be charged): "failed". Anything else keeps "submitting", since
  // the provider may have created and charged the task.
  asio::awaitable<Status> submit(const VideoBackend& backend, const VideoGenerationRequest& request,
                                 VideoTask& task) {
    const VideoCallContext calls = video_calls_of(context_.environment, context_.transport);
    auto submission = co_await submit_scene_video(backend, request, calls);
    if (submission.ticket) {
      task.ticket = std::move(*submission.ticket);
      task.state = video_task_state::queued;
      co_return co_await record(task);
    }
    // Keep this text unchanged until the test below, since is_provider_rejection() compares whole
    // messages. A 429 refusal gives "failed"; a connection lost after the request went out matches
    // nothing and leaves "submitting".
    std::string error = std::move(submission.ticket.error().message);
    if (!submission.request_may_have_left || is_provider_rejection(error))
      task.state = video_task_state::failed;
    task.error = error;
    // If the store fails, its error is returned in place of the provider's, which by then is held
    // only in the task object.
    if (auto stored = co_await record(task); !stored)
      co_return stored;
    co_return fail(std::move(error));
  }

  asio::awaitable<Status> record(const VideoTask& task) {
    co_return co_await record_video_task(app_, arguments_.project_id, arguments_.scene_id, task,
                                         context_.environment);
  }

  shell::AppHandle& app_;
  VideoJobArguments arguments_;
  const VideoJobContext& context_;
};

} // namespace

asio::awaitable<Result<AssetRevision>> run_video_job(shell::AppHandle& app,
                                                     VideoJobArguments arguments,
                                                     const VideoJobContext& context,
                                                     shell::JobRegistration registration) {
  // The job lives in this coroutine's frame, so its members last until run() has been awaited to
  // the end.
  SceneVideoJob job(app, std::move(arguments), context);
  co_return co_await job.run(std::move(registration));
}

// Works on the JSON form: the request is written out as an object, the advanced values are laid
// over it, and the result is read back. The read back also tests the new values, and one it cannot
// take fails the whole request.
Result<VideoGenerationRequest> apply_advanced_video_parameters(VideoGenerationRequest request,
                                                               const json::Value& video_request) {
  json::Value merged = video_generation_request_to_value(request);
  if (!merged.is_object())
    return fail(kVideoRequestInvalid);
  if (!video_request.is_object())
    return fail(kVideoAdvancedNotObject);
  // A pass of its own, so that a reserved name is refused wherever it stands, before anything has
  // been merged. Model, aspect ratio and prompt come from the connection, the project and the job.
  for (const auto& [name, value] : video_request.items()) {
    if (name == "model" || name == "aspectRatio" || name == "prompt")
      return fail(kVideoAdvancedOverrides);
  }
  for (const auto& [name, value] : video_request.items()) {
    // The reader refuses names it does not know; such names never reach the request.
    if (merged.contains(name))
      merged[name] = value;
  }
  auto read = video_generation_request_from_value(std::move(merged));
  if (!read)
    return fail(kVideoAdvancedUnreadable);
  return std::move(*read);
}

// Matches by inputs alone and does not look at the state; chosen_task() decides what a matching
// task is good for.
std::optional<VideoTask> find_resumable_video_task(const std::optional<VideoTask>& stored,
                                                   const VideoJobInputs& inputs) {
  if (!stored)
    return std::nullopt;
  if (stored->input_fingerprint == inputs.fingerprint)
    return stored;
  // A second chance for "fal-kling" tasks stored with the basic fingerprint. That one is made from
  // provider, prompt, aspect ratio and duration, without model or advanced parameters, so changing
  // those does not stop such a task from being found.
  if (inputs.protocol == "fal-kling" && stored->provider_id == inputs.provider_id &&
      stored->input_fingerprint == basic_input_fingerprint(inputs.provider_id, inputs.prompt,
                                                           inputs.aspect_ratio,
                                                           inputs.duration_seconds))
    return stored;
  return std::nullopt;
}

bool is_video_task_active(const std::optional<VideoTask>& stored) {
  return stored && is_active_video_task_state(stored->state);
}

// True only if the message equals, in full, the text for one of the listed statuses. A 500 is not
// among them: the task may exist despite the error, so submit() does not count it as a refusal.
bool is_provider_rejection(std::string_view error) {
  constexpr std::array<std::uint16_t, 7> refusals = {400, 401, 402, 403, 404, 422, 429};
  return std::ranges::any_of(
      refusals, [error](std::uint16_t status) { return error == video_status_error_text(status); });
}

} // namespace kavro::ai
