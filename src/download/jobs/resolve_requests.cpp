/*
 * Runs one link resolve as a named entry of a job table, so that a second call can stop it by
 * name. resolve_download_link enters the request and races the resolver against the entry's stop
 * token; cancel_resolve_request looks the name up in the same table. That table is all the two
 * share, and both turn away a name that does not parse as a UUID.
 */
#include "download/jobs/resolve_requests.hpp"

#include "core/async/select.hpp"
#include "core/uuid.hpp"

#include <variant>

namespace kavro::download {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> resolve_download_link(std::string url,
                                                           std::optional<std::string> request_id,
                                                           const LinkResolve& resolve,
                                                           async::JobTable& pending,
                                                           shell::JobRegistration registration) {
  std::string id = request_id ? std::move(*request_id) : Uuid::new_v4().to_string();
  if (!Uuid::parse(id))
    co_return fail(kResolveIdInvalid);
  // Held until the answer is made: the identifier is given back before the reply.
  auto request = pending.add(std::move(id));
  registration.done();
  if (!request)
    co_return fail(request.error() == async::JobRefusal::unavailable ? kResolveQueueBusy
                                                                     : kResolveQueueFull);
  const async::StopToken stopped = request->stop_token();
  auto raced = co_await async::select(resolve(std::move(url)), stopped);
  // Index 1 is the stop token; index 0 holds the resolver's result, itself possibly an error.
  if (raced.index() == 1)
    co_return fail(kResolveCancelled);
  auto& outcome = std::get<0>(raced);
  if (!outcome)
    co_return fail(outcome.error());
  co_return serialize_resolved_media(*outcome);
}

Status cancel_resolve_request(std::string_view request_id, async::JobTable& pending) {
  if (!Uuid::parse(request_id))
    return fail(kResolveIdInvalid);
  static_cast<void>(pending.cancel(request_id));
  return Status();
}

} // namespace kavro::download
