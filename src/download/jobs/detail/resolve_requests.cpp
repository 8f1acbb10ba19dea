/*
 * Runs one resolve between two short holds of the registry lock: the first enters the request with
 * its stop, the second takes it out. In between, the resolver races against that stop, which a
 * cancel requests through the copy kept in the registry. The lock is not held during the race, so
 * other requests can enter or be cancelled meanwhile.
 */
#include "download/jobs/detail/resolve_requests.hpp"

#include "core/async/select.hpp"
#include "core/uuid.hpp"
#include "shell/registries.hpp"

#include <variant>

namespace kavro::download {

namespace asio = boost::asio;

ResolveRegistry& resolve_request_registry() {
  return shell::process_wide<ResolveRegistry>();
}

asio::awaitable<Result<std::string>> resolve_download_link(std::string url,
                                                           std::optional<std::string> request_id,
                                                           const LinkResolve& resolve,
                                                           const ResolveRequestSettings& settings) {
  const std::string id = request_id ? std::move(*request_id) : Uuid::new_v4().to_string();
  if (!Uuid::parse(id))
    co_return fail(kResolveIdInvalid);
  const async::StopSource stop;
  {
    auto pending = settings.registry->lock();
    if (!pending)
      co_return fail(kResolveQueueBusy);
    // A pending name is refused as well as a fourth request: `emplace` would keep the first stop,
    // leaving the second resolve out of a cancel's reach.
    if ((*pending)->size() >= kMaxPendingResolves || (*pending)->contains(id))
      co_return fail(kResolveQueueFull);
    (*pending)->emplace(id, stop);
  }
  const async::StopToken stopped = stop.token();
  auto raced = co_await async::select(resolve(std::move(url)), stopped);
  {
    auto pending = settings.registry->lock();
    if (!pending)
      co_return fail(kResolveQueueBusy);
    (*pending)->erase(id);
  }
  // Index 1 means the stop won; index 0 holds the resolver's own result, which may still be an
  // error.
  if (raced.index() == 1)
    co_return fail(kResolveCancelled);
  auto& outcome = std::get<0>(raced);
  if (!outcome)
    co_return fail(outcome.error());
  co_return serialize_resolved_media(*outcome);
}

Status cancel_resolve_request(std::string_view request_id, ResolveRegistry& registry) {
  if (!Uuid::parse(request_id))
    return fail(kResolveIdInvalid);
  auto pending = registry.lock();
  if (!pending)
    return fail(kResolveQueueBusy);
  if (const auto found = (*pending)->find(request_id); found != (*pending)->end())
    found->second.request_stop();
  return Status();
}

} // namespace kavro::download
