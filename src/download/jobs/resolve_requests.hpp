#pragma once

// The bookkeeping around one resolve: the front end names each request (or leaves it to us),
// at most three run at a time in a download service, and a request can be cancelled by its name,
// which stops the resolver at once where it waits (an extractor child is killed).

#include "core/async/job_table.hpp"
#include "core/result.hpp"
#include "download/extract/formats.hpp"
#include "shell/commands/job_registration.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kResolveIdInvalid = "解析任务身份无效";
inline constexpr std::string_view kResolveQueueBusy = "解析队列忙";
inline constexpr std::string_view kResolveQueueFull = "解析任务已在执行或队列已满";
inline constexpr std::string_view kResolveCancelled = "解析已取消";
inline constexpr std::size_t kMaxPendingResolves = 3;

using LinkResolve = std::function<boost::asio::awaitable<Result<ResolvedMedia>>(std::string link)>;

// The answer of `video_download_resolve`: the resolved media as compact JSON, or one text.
// `pending` holds the running requests by their identifier exactly as written, each with the
// stop of its resolve; a table of `kMaxPendingResolves` jobs. `registration` is told once the
// request stands in `pending` or has been refused, so that a cancel sent after the command looks
// only then.
boost::asio::awaitable<Result<std::string>>
resolve_download_link(std::string url, std::optional<std::string> request_id,
                      const LinkResolve& resolve, async::JobTable& pending,
                      shell::JobRegistration registration);

// Stops the pending request named exactly so; an unknown name is no error.
Status cancel_resolve_request(std::string_view request_id, async::JobTable& pending);

} // namespace kavro::download
