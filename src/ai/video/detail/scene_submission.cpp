/*
 * Submits one video job and returns the ticket or error together with a flag telling whether the
 * request may have gone out. The template and Veo paths admit the reference addresses, build the
 * body and resolve the target before the single send, so a return ahead of it carries false. Once
 * a reply has arrived the flag is true even when no task id can be read from it, because the
 * provider may already have taken the job. Backends without a path of their own go to the shared
 * submission with prompt, ratio and duration.
 */
#include "ai/video/detail/scene_submission.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "ai/video/detail/capability_checks.hpp"
#include "ai/video/detail/request_limits.hpp"
#include "ai/video/detail/submit_requests.hpp"
#include "core/text/base64.hpp"

#include <vector>

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

// For returns ahead of send_task_json only: the false tells the caller that no job can exist at
// the provider. Using it after the send would hide a job that may have been accepted.
VideoSubmission refused_unsent(Error error) {
  return {std::unexpected(std::move(error)), false};
}

// The addresses in the order they are checked.
std::vector<std::string_view> reference_addresses(const VideoGenerationRequest& request) {
  // The views point into the request's own strings, so the request must outlive the vector and
  // stay unchanged while it is used.
  std::vector<std::string_view> addresses;
  for (const auto* list :
       {&request.reference_images, &request.reference_videos, &request.reference_audio}) {
    for (const std::string& address : *list)
      addresses.push_back(address);
  }
  // These are optional members, so the first dereference reaches the optional and the second its
  // string; an unset one adds nothing.
  for (const auto* single : {&request.first_frame, &request.last_frame, &request.source_video}) {
    if (*single)
      addresses.push_back(**single);
  }
  return addresses;
}

// The type comes from the leading bytes, not from what the server declares. Input shorter than a
// signature fails starts_with and ends as nullopt, so empty bytes need no check of their own.
std::optional<std::string_view> picture_type(std::string_view bytes) {
  constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  if (bytes.starts_with(png))
    return "image/png";
  if (bytes.starts_with("\xff\xd8\xff"))
    return "image/jpeg";
  return std::nullopt;
}

// The optional Veo members, each only when the request has it; the first failed image ends it.
asio::awaitable<Status> complete_veo_body(json::Value& body, const VideoGenerationRequest& request,
                                          NetworkPermissions permissions,
                                          const TransportSettings& settings) {
  // For Veo, build_video_submit_request has already put "parameters" and a one-element "instances"
  // array in the body, so the indexing here finds existing members. A body of another adapter's
  // shape would not fit this function.
  json::Value& parameters = body["parameters"];
  if (request.negative_prompt)
    parameters["negativePrompt"] = *request.negative_prompt;
  if (request.seed)
    parameters["seed"] = *request.seed;
  // Replaces the "720p" that the built body starts with; without a requested resolution that
  // default is what gets sent.
  if (request.resolution)
    parameters["resolution"] = *request.resolution;
  json::Value& instance = body["instances"][0];
  // Images are fetched one after another and written straight into the body. If a later one fails,
  // the body is left half completed, and the caller must drop it, as submit_veo_video does.
  if (request.first_frame) {
    auto image = co_await fetch_reference_image(*request.first_frame, permissions, settings);
    if (!image)
      co_return std::unexpected(std::move(image.error()));
    instance["image"] = std::move(*image);
  }
  if (request.last_frame) {
    auto image = co_await fetch_reference_image(*request.last_frame, permissions, settings);
    if (!image)
      co_return std::unexpected(std::move(image.error()));
    instance["lastFrame"] = std::move(*image);
  }
  // The list is gathered aside and moved in once each image has been fetched, keeping the order of
  // the request. An empty list leaves the member out instead of sending an empty array.
  if (!request.reference_images.empty()) {
    json::Value references = json::Value::array();
    for (const std::string& address : request.reference_images) {
      auto image = co_await fetch_reference_image(address, permissions, settings);
      if (!image)
        co_return std::unexpected(std::move(image.error()));
      references.push_back({{"image", std::move(*image)}, {"referenceType", "asset"}});
    }
    instance["referenceImages"] = std::move(references);
  }
  co_return Status{};
}

} // namespace

asio::awaitable<VideoSubmission> submit_scene_video(const VideoBackend& backend,
                                                    const VideoGenerationRequest& request,
                                                    const VideoCallContext& context) {
  // Runs ahead of the dispatch so that each path below, including the shared one, starts from a
  // request the backend can take.
  if (auto capable = check_video_capabilities(backend, request); !capable)
    co_return refused_unsent(std::move(capable.error()));
  if (const auto* native = std::get_if<VideoAdapter>(&backend)) {
    if (native->adapter_id == "generic-video")
      co_return co_await submit_template_video(*native, request, context.uploads,
                                               context.transport);
    if (native->adapter_id == "google-veo")
      co_return co_await submit_veo_video(*native, request, context.transport);
  }
  // Reached by the other backend types and by native adapters with any other id.
  co_return co_await submit_video_task_reporting(backend, request.prompt, request.aspect_ratio,
                                                 request.duration, context);
}

asio::awaitable<VideoSubmission> submit_template_video(const VideoAdapter& adapter,
                                                       const VideoGenerationRequest& request,
                                                       UploadRegistry& uploads,
                                                       const TransportSettings& settings) {
  // Comes before the look at the mapping, so a bad reference address is reported ahead of a
  // missing configuration.
  if (auto media = co_await check_reference_media(request, adapter.permissions(), settings); !media)
    co_return refused_unsent(std::move(media.error()));
  if (!adapter.config)
    co_return refused_unsent(Error(std::string(kTaskMappingMissing)));
  const GenericVideoConfig& config = *adapter.config;
  std::optional<json::Value> body;
  // A body template can draw on the variables of the whole request. Without one, the built body
  // has only the model, prompt, ratio and duration.
  if (config.body_template) {
    auto expanded =
        expand_request_template(*config.body_template, video_request_variables(request));
    if (!expanded)
      co_return refused_unsent(std::move(expanded.error()));
    body = std::move(*expanded);
  } else {
    // Only the body of the built request is taken. Its path is not needed, because the target
    // below is resolved from the mapping's submit endpoint, which is also what generic_request
    // puts in the path.
    auto built =
        build_video_submit_request(adapter, request.prompt, request.aspect_ratio, request.duration);
    if (!built)
      co_return refused_unsent(std::move(built.error()));
    body = std::move(built->body);
  }
  auto method = native_create_method(adapter);
  if (!method)
    co_return refused_unsent(std::move(method.error()));
  auto target = resolve_task_url(adapter, config.submit_endpoint);
  if (!target)
    co_return refused_unsent(std::move(target.error()));
  // send_task_json reports through this flag whether the request went out. On an error it
  // separates a failure before sending from one after, where repeating the submission could create
  // a second paid job.
  bool left = false;
  auto reply = co_await send_task_json(adapter, *target, *method, body,
                                       TaskAttachments::files(uploads), settings, &left);
  if (!reply)
    co_return VideoSubmission{std::unexpected(std::move(reply.error())), left};
  auto task_id = string_at_mapping_path(*reply, config.id_pointer, kTemplateTaskIdMissing);
  if (!task_id)
    co_return VideoSubmission{std::unexpected(std::move(task_id.error())), true};
  // native_video_ticket can itself fail while deriving addresses; the flag stays true beside that
  // error, since the reply has been received.
  co_return VideoSubmission{native_video_ticket(adapter, *task_id), true};
}

asio::awaitable<VideoSubmission> submit_veo_video(const VideoAdapter& adapter,
                                                  const VideoGenerationRequest& request,
                                                  const TransportSettings& settings) {
  if (auto checked = check_veo_request(adapter, request); !checked)
    co_return refused_unsent(std::move(checked.error()));
  // Admits the whole set of addresses before the first image is fetched, so a refused last frame
  // does not cost the download of the first.
  if (auto media = co_await check_reference_media(request, adapter.permissions(), settings); !media)
    co_return refused_unsent(std::move(media.error()));
  auto built =
      build_video_submit_request(adapter, request.prompt, request.aspect_ratio, request.duration);
  if (!built)
    co_return refused_unsent(std::move(built.error()));
  // Completes the built body in place, which is why it is moved into the optional for sending only
  // further down. A failed image still counts as unsent: fetching references is not the
  // submission.
  if (auto completed =
          co_await complete_veo_body(built->body, request, adapter.permissions(), settings);
      !completed)
    co_return refused_unsent(std::move(completed.error()));
  auto target = resolve_task_url(adapter, built->path);
  if (!target)
    co_return refused_unsent(std::move(target.error()));
  bool left = false;
  const std::optional<json::Value> body = std::move(built->body);
  auto reply = co_await send_task_json(adapter, *target, "POST", body, TaskAttachments::none(),
                                       settings, &left);
  if (!reply)
    co_return VideoSubmission{std::unexpected(std::move(reply.error())), left};
  // The operation name is the task id and is kept whole, slashes included, because
  // provider_task_url derives the follow-up addresses from it.
  const json::Value* name = json::find_member(*reply, "name");
  if (name == nullptr || !name->is_string())
    co_return VideoSubmission{fail(kVeoTaskIdMissing), true};
  const std::string task_id = name->get<std::string>();
  auto urls = provider_task_url(adapter, task_id);
  if (!urls)
    co_return VideoSubmission{std::unexpected(std::move(urls.error())), true};
  std::optional<std::string> cancel_url;
  if (urls->cancel)
    cancel_url = urls->cancel->href();
  // The status address fills both the status and the result field, so the finished video is looked
  // for where the progress is read.
  co_return VideoSubmission{
      VideoTicket{task_id, urls->status.href(), urls->status.href(), std::move(cancel_url)}, true};
}

asio::awaitable<Status> check_reference_media(const VideoGenerationRequest& request,
                                              NetworkPermissions permissions,
                                              const TransportSettings& settings) {
  // The first refused address ends the check, and a request without references passes. Each client
  // is built only for the verdict and dropped at the end of its turn.
  for (const std::string_view address : reference_addresses(request)) {
    auto parsed = url::Url::parse(address);
    if (!parsed)
      co_return fail(kReferenceMediaInvalid);
    // The policy judges scheme, host and every address the host resolves to; nothing is sent.
    auto client = co_await build_ai_client(*parsed, permissions, settings);
    if (!client)
      co_return std::unexpected(std::move(client.error()));
  }
  co_return Status{};
}

asio::awaitable<Result<json::Value>> fetch_reference_image(std::string_view address,
                                                           NetworkPermissions permissions,
                                                           const TransportSettings& settings) {
  auto parsed = url::Url::parse(address);
  if (!parsed)
    co_return fail(kReferenceImageUrlInvalid);
  auto response = co_await fetch_ai_media(std::move(*parsed), permissions, settings);
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  // A reply with an error status is still a response, so the status needs its own test: 200 to 299
  // pass, while 304 or 404 is refused before the body is read.
  if (response->status() < 200 || response->status() > 299)
    co_return fail(kReferenceImageUnreachable);
  // The limit counts raw bytes. Base64 then grows them by a third, so an image of 10,485,760 bytes
  // becomes 13,981,016 characters in the request body, and several references add up.
  auto bytes = co_await read_provider_response(*response, kReferenceImageLimit);
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));
  const auto type = picture_type(*bytes);
  if (!type)
    co_return fail(kReferenceImageType);
  co_return json::Value{
      {"inlineData", {{"mimeType", std::string(*type)}, {"data", text::encode_base64(*bytes)}}}};
}

} // namespace kavro::ai
