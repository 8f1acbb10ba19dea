#include "ai/service/image_adapter.hpp"

#include "ai/transport/image_protocol.hpp"
#include "core/text/utf8.hpp"

namespace kavro::ai {

namespace {
// Only a base URL that parsed joined with a fixed path reaches here, so a failure would be a
// model id that breaks the URL: the request is refused as the connection failing would be.
constexpr std::string_view kImageUrlUnbuildable = "图片API地址无效";
} // namespace

bool is_success_status(int status) {
  return status >= 200 && status <= 299;
}

boost::asio::awaitable<Result<ImageReply>> send_image_request(AiClient& client,
                                                              const PreparedRequest& request,
                                                              std::uint64_t limit,
                                                              std::string_view no_reply) {
  if (!request.valid())
    co_return fail(std::string(no_reply));
  auto response = co_await client.send(request);
  if (!response)
    co_return fail(std::string(no_reply));
  auto body = co_await read_provider_response(*response, limit);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  co_return ImageReply{response->status(), std::move(*body)};
}

std::string image_status_message(int status) {
  return "图片服务 HTTP " + std::to_string(status);
}

std::string image_status_message(int status, std::string_view body, std::string_view api_key) {
  return image_status_message(status) + "：" +
         redact_key_in_text(text::decode_utf8_lossy(body), api_key, kReplyExcerptCharacters);
}

Result<url::Url> image_request_url(std::string_view base_url, std::string_view path) {
  auto parsed = url::Url::parse(std::string(base_url) + std::string(path));
  if (!parsed)
    return fail(std::string(kImageUrlUnbuildable));
  return std::move(*parsed);
}

} // namespace kavro::ai
