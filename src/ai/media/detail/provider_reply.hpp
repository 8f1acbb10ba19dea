#pragma once

// One request of a generation to its provider through the run's client: the reply is read whole
// within the caller's limit before its status is judged, and a refusal may quote the reply only
// as an excerpt with the key redacted.

#include "ai/transport/client.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::size_t kReplyExcerptCharacters = 400;

struct ProviderReply {
  int status = 0;
  std::string body;
};

bool is_success_status(int status);

// No reply at all (an unsendable request, connection, name, time-out) answers `no_reply`; the
// reader's own error passes.
boost::asio::awaitable<Result<ProviderReply>> send_provider_request(AiClient& client,
                                                                    const PreparedRequest& request,
                                                                    std::uint64_t limit,
                                                                    std::string_view no_reply);

// The body decoded as UTF-8 (invalid sequences replaced), every occurrence of the key replaced by
// "[REDACTED]", cut to 400 characters.
std::string reply_excerpt(std::string_view body, std::string_view api_key);

} // namespace kavro::ai
