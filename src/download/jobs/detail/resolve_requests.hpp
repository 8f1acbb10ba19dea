#pragma once

// The bookkeeping around one resolve: the front end names each request (or leaves it to us),
// at most three run at a time in the whole program, and a request can be cancelled by its name,
// which stops the resolver at once where it waits (an extractor child is killed).

#include "core/async/stop.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "download/extract/formats.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kResolveIdInvalid = "解析任务身份无效";
inline constexpr std::string_view kResolveQueueBusy = "解析队列忙";
inline constexpr std::string_view kResolveQueueFull = "解析任务已在执行或队列已满";
inline constexpr std::string_view kResolveCancelled = "解析已取消";
inline constexpr std::size_t kMaxPendingResolves = 3;

// Pending requests by their identifier exactly as written, each with the stop of its resolve.
using ResolveRegistry = Poisonable<std::map<std::string, async::StopSource, std::less<>>>;
ResolveRegistry& resolve_request_registry();

using LinkResolve = std::function<boost::asio::awaitable<Result<ResolvedMedia>>(std::string link)>;

struct ResolveRequestSettings {
  ResolveRegistry* registry = &resolve_request_registry();
};

// The answer of `video_download_resolve`: the resolved media as compact JSON, or one text.
boost::asio::awaitable<Result<std::string>>
resolve_download_link(std::string url, std::optional<std::string> request_id,
                      const LinkResolve& resolve, const ResolveRequestSettings& settings);

// Stops the pending request named exactly so; an unknown name is no error.
Status cancel_resolve_request(std::string_view request_id, ResolveRegistry& registry);

} // namespace kavro::download
