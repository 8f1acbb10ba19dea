#include "ai/media/detail/image_adapter.hpp"

#include "core/json/reader.hpp"

namespace kavro::ai {

namespace {
// Only a base URL that parsed, joined with a fixed path or the model id, reaches here: a failure
// is a model id that breaks the URL.
constexpr std::string_view kImageUrlUnbuildable = "图片API地址无效";
} // namespace

std::string image_status_message(int status) {
  return "图片服务 HTTP " + std::to_string(status);
}

std::string image_status_message(int status, std::string_view body, std::string_view api_key) {
  return image_status_message(status) + "：" + reply_excerpt(body, api_key);
}

boost::asio::awaitable<Result<json::Value>> request_image_json(const ImageAdapterRequest& request,
                                                               const PreparedRequest& prepared,
                                                               std::string_view no_reply,
                                                               std::string_view not_json) {
  auto reply = co_await send_provider_request(request.client, prepared, kImageReplyLimit, no_reply);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return fail(image_status_message(reply->status, reply->body, request.api_key));
  auto parsed = json::parse(reply->body);
  if (!parsed)
    co_return fail(not_json);
  co_return std::move(*parsed);
}

Result<url::Url> image_request_url(std::string_view base_url, std::string_view path) {
  auto parsed = url::Url::parse(std::string(base_url) + std::string(path));
  if (!parsed)
    return fail(kImageUrlUnbuildable);
  return std::move(*parsed);
}

} // namespace kavro::ai
