/*
 * Asks for the state of a submitted task and requests its cancellation, choosing the exchange by
 * backend. Native adapters use the shared task calls for both, while the fal queue has its own
 * cancel request, built from the address kept in the ticket. A cancel outcome other than an error
 * is an answer about the task, including that cancelling is not supported.
 */
#include "ai/video/video_task_status.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<CancelOutcome>> cancel_fal_task(const FalKlingAdapter& adapter,
                                                       const VideoTicket& ticket,
                                                       const TransportSettings& settings) {
  // Without a cancel address there is nothing to call, which is an ordinary outcome and not an
  // error.
  if (!ticket.cancel_url)
    co_return CancelOutcome::Unsupported;
  // The address comes from the ticket, so it is checked against the connection's base URL before a
  // request carrying the API key is built for it.
  auto target = accept_returned_task_url(adapter.base_url, *ticket.cancel_url);
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  auto client = co_await build_ai_client(*target, adapter.permissions(), settings);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  auto request =
      PreparedRequest::make("PUT", *target, {{"Authorization", "Key " + adapter.api_key.text()}});
  if (!request.valid())
    co_return fail(kFalCancelUnconfirmed);
  auto response = co_await client->send_transfer(request);
  if (!response)
    co_return fail(kFalCancelUnconfirmed);
  // 202 means only that the cancel was accepted for processing, hence `Requested`; the task may
  // still finish. 400 is taken as too late. Any status not listed, even 200, becomes an error.
  switch (response->status()) {
  case 202:
    co_return CancelOutcome::Requested;
  case 400:
    co_return CancelOutcome::AlreadyCompleted;
  case 405:
  case 501:
    co_return CancelOutcome::Unsupported;
  default:
    co_return fail(video_status_error_text(static_cast<std::uint16_t>(response->status())));
  }
}

} // namespace

asio::awaitable<Result<TaskState>> query_video_task_status(const VideoAdapter& adapter,
                                                           const VideoTicket& ticket,
                                                           const TransportSettings& settings) {
  // The same exchange as a mapped task's poll: method, optional body template, keyed request on
  // the connection's origin, bounded JSON reply, the adapter's vocabulary.
  co_return co_await poll_async_task(adapter, ticket, settings);
}

asio::awaitable<Result<CancelOutcome>> cancel_video_task(const VideoBackend& backend,
                                                         const VideoTicket& ticket,
                                                         const TransportSettings& settings) {
  if (const auto* native = std::get_if<VideoAdapter>(&backend))
    co_return co_await cancel_async_task(*native, ticket, settings);
  if (const auto* fal = std::get_if<FalKlingAdapter>(&backend))
    co_return co_await cancel_fal_task(*fal, ticket, settings);
  // The OpenAI and synchronous backends end here without any request being sent.
  co_return CancelOutcome::Unsupported;
}

} // namespace kavro::ai
