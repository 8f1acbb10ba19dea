/*
 * Carries one provider call from prepared request to status and body. Callers get both together
 * and judge the status themselves with `is_success_status`, then quote a refused body through
 * `reply_excerpt`.
 */
#include "ai/media/detail/provider_reply.hpp"

#include "ai/transport/image_protocol.hpp"
#include "core/text/utf8.hpp"

namespace kavro::ai {

bool is_success_status(int status) {
  return status >= 200 && status <= 299;
}

boost::asio::awaitable<Result<ProviderReply>> send_provider_request(AiClient& client,
                                                                    const PreparedRequest& request,
                                                                    std::uint64_t limit,
                                                                    std::string_view no_reply) {
  if (!request.valid())
    co_return fail(no_reply);
  auto response = co_await client.send(request);
  if (!response)
    co_return fail(no_reply);
  auto body = co_await read_provider_response(*response, limit);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  // A refusal such as 404 is still a value here, with its body, not an error; the caller decides
  // what it means.
  co_return ProviderReply{response->status(), std::move(*body)};
}

std::string reply_excerpt(std::string_view body, std::string_view api_key) {
  return redact_key_in_text(text::decode_utf8_lossy(body), api_key, kReplyExcerptCharacters);
}

} // namespace kavro::ai
