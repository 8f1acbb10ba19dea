/*
 * Tells a waiting job how its task stands and brings the finished video into a file, with one
 * route for each backend kind. Both public functions branch on the backend variant and hand over
 * to the helpers above them. The OpenAI and fal routes ask through keyed_get(), the native one
 * through the task transport, while the synchronous one looks only at a stored file. Failures come
 * back as error values, and no step here retries. The helpers take the ticket and destination by
 * reference, so the caller must keep both alive until the awaited call has finished.
 */
#include "ai/video/detail/video_task_follow.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/transport/mapping_media.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "ai/video/detail/result_download.hpp"
#include "ai/video/video_task_status.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/atomic_copy.hpp"
#include "core/fs/atomic_save.hpp"

#include <system_error>
#include <utility>

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

// A GET with one Authorization header on a client of its own; no reply gives `unanswered`.
asio::awaitable<Result<http::Response>>
keyed_get(const url::Url& target, NetworkPermissions permissions, std::string authorization,
          std::string_view unanswered, const TransportSettings& settings) {
  // A client that cannot be built reports its own error; an invalid request and a missing reply
  // both become `unanswered`. The HTTP status is not looked at here: a reply of any status is
  // handed back, and judging it is left to the reader the caller passes it to.
  auto client = co_await build_ai_client(target, permissions, settings);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  auto request =
      PreparedRequest::make("GET", target, {{"Authorization", std::move(authorization)}});
  if (!request.valid())
    co_return fail(unanswered);
  auto response = co_await client->send_transfer(request);
  if (!response)
    co_return fail(unanswered);
  co_return std::move(*response);
}

// One keyed GET of an address the queue returned, checked again against the connection first.
asio::awaitable<Result<json::Value>> queue_get(const FalKlingAdapter& adapter,
                                               std::string_view returned,
                                               std::string_view unanswered,
                                               const TransportSettings& settings) {
  // The address comes out of a stored ticket and the API key is about to be sent to it, so it is
  // held against the connection's base address before a client is even built. A refused address
  // ends the call with nothing sent.
  auto target = accept_returned_task_url(adapter.base_url, returned);
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  auto response = co_await keyed_get(*target, adapter.permissions(),
                                     "Key " + adapter.api_key.text(), unanswered, settings);
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  co_return co_await read_queue_json_reply(std::move(*response));
}

// The address is built from the connection and the job id; the status address in the ticket plays
// no part on this route.
asio::awaitable<Result<TaskState>> openai_state(const OpenAiVideoAdapter& adapter,
                                                const VideoTicket& ticket,
                                                const TransportSettings& settings) {
  auto target = openai_video_task_url(adapter, ticket.provider_job_id);
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  std::string authorization = "Bearer " + adapter.api_key.text();
  auto response = co_await keyed_get(*target, adapter.permissions(), std::move(authorization),
                                     kOpenAiStatusUnanswered, settings);
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  auto reply = co_await read_video_json_reply(std::move(*response));
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  co_return openai_task_state(*reply);
}

// Asks the ticket's status address only. The result address is a second queue address, which
// fetch_fal() reads once the task has succeeded.
asio::awaitable<Result<TaskState>> fal_state(const FalKlingAdapter& adapter,
                                             const VideoTicket& ticket,
                                             const TransportSettings& settings) {
  auto reply = co_await queue_get(adapter, ticket.status_url, kFalStatusUnanswered, settings);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  co_return fal_task_state(*reply);
}

// Answers Succeeded or an error, never Pending or Running, so the polling loop does not pause for
// a synchronous task.
Result<TaskState> sync_state(const VideoTicket& ticket, const VideoCallContext& context) {
  auto source = sync_video_result_path(ticket.provider_job_id, context.root_slot);
  if (!source)
    return std::unexpected(std::move(source.error()));
  // With an error code the check does not throw: a path that cannot be examined gives false and
  // ends as a missing video, just like a file that is not there.
  std::error_code error;
  if (std::filesystem::is_regular_file(*source, error))
    return TaskState::Succeeded;
  return fail(kSyncVideoMissing);
}

// The revision is copied under the destination's name with the extension ".part" and renamed
// into place; it is recorded as ready only once the copy and its name have reached the disk.
Status copy_sync_video(const std::filesystem::path& from,
                       const std::filesystem::path& destination) {
  // Only the file name is kept, without its folder, and the extension is swapped: "a.mp4" gives
  // "a.part".
  std::filesystem::path part = destination.filename();
  part.replace_extension("part");
  const fs::Copied copied =
      fs::copy_file_atomically(from, destination, {.temporary_name = part.string()});
  if (copied)
    return {};
  using Step = fs::CopyFailure::Step;
  // A failure in the last steps, the rename or the syncing of the folder, is told apart from the
  // steps before them, which all count as a failed copy.
  const Step step = copied.error().step;
  return fail(step == Step::rename || step == Step::sync_folder ? kSyncVideoRenameFailed
                                                                : kSyncVideoCopyFailed);
}

// Copies the file that sync_state() found, looked up by the same job id and root slot. The
// blocking work borrows both paths by reference, which holds because this coroutine stays
// suspended, and its frame alive, until the copy has ended.
asio::awaitable<Status> fetch_sync(const VideoTicket& ticket,
                                   const std::filesystem::path& destination,
                                   const VideoCallContext& context) {
  auto source = sync_video_result_path(ticket.provider_job_id, context.root_slot);
  if (!source)
    co_return std::unexpected(std::move(source.error()));
  const std::filesystem::path& from = *source;
  co_return co_await async::run_blocking(
      [&from, &destination] { return copy_sync_video(from, destination); });
}

asio::awaitable<Status> fetch_openai(const OpenAiVideoAdapter& adapter, const VideoTicket& ticket,
                                     const std::filesystem::path& destination,
                                     VideoTargetLocks& targets, const TransportSettings& settings) {
  auto status = openai_video_task_url(adapter, ticket.provider_job_id);
  if (!status)
    co_return std::unexpected(std::move(status.error()));
  // The video lies one step below its task: a task address ending in "/abc" gives one ending in
  // "/abc/content". The joined text is parsed again, and one that does not parse stops the fetch
  // before any download.
  auto content = url::Url::parse(status->href() + "/content");
  if (!content)
    co_return fail(kVideoContentUrlInvalid);
  VideoDownload download{
      std::move(*content),
      DownloadCredential{adapter.base_url, adapter.api_key, CredentialHeader::bearer}, destination,
      adapter.permissions()};
  co_return co_await download_video_result(std::move(download), targets, settings);
}

// Takes two exchanges: a keyed GET of the result address returns JSON, and the video's own address
// is read out of that. The download is then given no credential, so the key goes along with the
// queue call alone.
asio::awaitable<Status> fetch_fal(const FalKlingAdapter& adapter, const VideoTicket& ticket,
                                  const std::filesystem::path& destination,
                                  VideoTargetLocks& targets, const TransportSettings& settings) {
  auto reply = co_await queue_get(adapter, ticket.result_url, kFalResultUnanswered, settings);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  auto source = fal_result_url(*reply);
  if (!source)
    co_return std::unexpected(std::move(source.error()));
  VideoDownload download{std::move(*source), std::nullopt, destination, adapter.permissions()};
  co_return co_await download_video_result(std::move(download), targets, settings);
}

// Gives the configured reply type of a "generic-video" connection and an empty text in every other
// case. fetch_native() acts on "binary" and "base64"; anything else, the empty text included,
// means a JSON reply with a link. The view may point into the adapter's configuration, so use it
// only while the adapter lives.
std::string_view fetched_result_type(const VideoAdapter& adapter) {
  if (adapter.adapter_id != "generic-video" || !adapter.config ||
      !adapter.config->result_response_type)
    return "";
  return *adapter.config->result_response_type;
}

asio::awaitable<Status> save_inline_video(const VideoAdapter& adapter, const json::Value& reply,
                                          const std::filesystem::path& destination) {
  auto bytes = decode_inline_video_result(adapter, reply);
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));
  // This is a view, not a copy: `bytes` has to stay in the frame until the save below has ended,
  // which awaiting it ensures.
  const std::string_view video(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // An MP4 file opens with a four-byte length followed by the type "ftyp", so bytes 4 to 7 are
  // compared. The length test must come first, as substr() throws when its start lies past the
  // end, for instance with 3 bytes.
  if (video.size() < 8 || video.substr(4, 4) != "ftyp")
    co_return fail(kInlineVideoNotMp4);
  co_return co_await async::run_blocking(
      [&destination, video] { return fs::save_file_atomically(destination, video); });
}

// Sends one result request and then takes one of three ways with the reply: save the body itself,
// decode a video held in the JSON, or follow a link found in it.
asio::awaitable<Status> fetch_native(const VideoAdapter& adapter, const VideoTicket& ticket,
                                     const std::filesystem::path& destination,
                                     VideoTargetLocks& targets, const TransportSettings& settings) {
  auto shape =
      build_result_request(adapter, {ticket.provider_job_id, ticket.status_url, ticket.result_url});
  if (!shape)
    co_return std::unexpected(std::move(shape.error()));
  // An adapter that sets no request of its own gets a plain GET without a body.
  const ResultRequest request = shape->value_or(ResultRequest{"GET", std::nullopt});
  auto target = url::Url::parse(ticket.result_url);
  if (!target)
    co_return fail(kNativeResultUrlInvalid);
  auto response = co_await send_task_request(adapter, *target, request.method, request.body,
                                             TaskAttachments::none(), settings);
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  const std::string_view type = fetched_result_type(adapter);
  // Here the body is the video itself, so this must branch off before read_task_response() takes
  // the reply for JSON.
  if (type == "binary")
    co_return co_await save_video_response(*response, destination, targets);
  const bool inline_video = type == "base64";
  // A base64 reply holds the whole video as text, 4 characters for every 3 bytes, while a link
  // reply holds little more than an address; hence a limit for each.
  auto reply = co_await read_task_response(*response, adapter,
                                           inline_video ? kInlineVideoReplyLimit : kTaskReplyLimit);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  if (inline_video)
    co_return co_await save_inline_video(adapter, *reply, destination);
  auto link = video_result_url(adapter, *reply, ticket.provider_job_id);
  if (!link)
    co_return std::unexpected(std::move(link.error()));
  // Stays empty for adapters whose id does not start with "google-", and their link is downloaded
  // without a key. For a Google link of another origin the fetch ends here instead of going on
  // without the key.
  std::optional<DownloadCredential> credential;
  if (adapter.adapter_id.starts_with("google-")) {
    // The Google key travels with its download only to the connection's own origin.
    if (link->origin() != adapter.base_url.origin())
      co_return fail(kGoogleDownloadForeign);
    credential =
        DownloadCredential{adapter.base_url, adapter.api_key, CredentialHeader::goog_api_key};
  }
  VideoDownload download{std::move(*link), std::move(credential), destination,
                         adapter.permissions()};
  co_return co_await download_video_result(std::move(download), targets, settings);
}

} // namespace

// Whatever is none of the three kinds tested here is treated as synchronous. A new kind in the
// variant would compile and land in sync_state(), so it needs a branch of its own here and in
// fetch_backend_video().
asio::awaitable<Result<TaskState>> query_backend_task_state(const VideoBackend& backend,
                                                            const VideoTicket& ticket,
                                                            const VideoCallContext& context) {
  if (const auto* native = std::get_if<VideoAdapter>(&backend))
    co_return co_await query_video_task_status(*native, ticket, context.transport);
  if (const auto* openai = std::get_if<OpenAiVideoAdapter>(&backend))
    co_return co_await openai_state(*openai, ticket, context.transport);
  if (const auto* fal = std::get_if<FalKlingAdapter>(&backend))
    co_return co_await fal_state(*fal, ticket, context.transport);
  co_return sync_state(ticket, context);
}

// The shared target locks go to the three routes that use the network; the synchronous copy works
// without them.
asio::awaitable<Status> fetch_backend_video(const VideoBackend& backend, const VideoTicket& ticket,
                                            const std::filesystem::path& destination,
                                            const VideoCallContext& context) {
  if (const auto* native = std::get_if<VideoAdapter>(&backend))
    co_return co_await fetch_native(*native, ticket, destination, context.video_targets,
                                    context.transport);
  if (const auto* openai = std::get_if<OpenAiVideoAdapter>(&backend))
    co_return co_await fetch_openai(*openai, ticket, destination, context.video_targets,
                                    context.transport);
  if (const auto* fal = std::get_if<FalKlingAdapter>(&backend))
    co_return co_await fetch_fal(*fal, ticket, destination, context.video_targets,
                                 context.transport);
  co_return co_await fetch_sync(ticket, destination, context);
}

} // namespace kavro::ai
