/*
 * Sends one generation request in the OpenAI format and returns the decoded picture. The size is
 * settled first, from the connection's metadata or the built-in rule, so an unsupported ratio
 * fails before anything is sent; read_openai_image_reply then takes the picture from the parsed
 * reply.
 */
#include "ai/media/detail/openai_image.hpp"

#include "ai/media/detail/image_replies.hpp"
#include "ai/transport/image_protocol.hpp"
#include "core/json/writer.hpp"

namespace kavro::ai {

Result<std::string> openai_request_size(const json::Value& model_metadata, std::string_view model,
                                        std::string_view ratio) {
  // The ratio text itself is the key: {"imageSizes": {"16:9": "1536x1024"}} answers "1536x1024"
  // for "16:9", passed on unchecked. A missing or non-string entry falls back to
  // openai_image_size.
  if (const json::Value* sizes = json::find_member(model_metadata, "imageSizes")) {
    if (const json::Value* size = json::find_member(*sizes, ratio); size && size->is_string())
      return size->get<std::string>();
  }
  return openai_image_size(model, ratio);
}

boost::asio::awaitable<Result<std::string>>
request_openai_image(const ImageAdapterRequest& request) {
  auto size = openai_request_size(request.model_metadata, request.model, request.ratio);
  if (!size)
    co_return std::unexpected(std::move(size.error()));
  json::Value body = {{"model", std::string(request.model)},
                      {"prompt", std::string(request.prompt)},
                      {"n", 1},
                      {"size", *size}};
  // The reply reader accepts only "b64_json", so these models are asked for it explicitly; other
  // models get no such field.
  if (request.model.starts_with("dall-e-"))
    body["response_format"] = "b64_json";
  auto target = image_request_url(request.base_url, "/images/generations");
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  const auto prepared =
      PreparedRequest::make("POST", std::move(*target),
                            {{"Authorization", "Bearer " + std::string(request.api_key)},
                             {"Content-Type", "application/json"}},
                            json::write_compact_sorted(body));
  auto parsed =
      co_await request_image_json(request, prepared, kOpenAiImageNoReply, kOpenAiImageNotJson);
  if (!parsed)
    co_return std::unexpected(std::move(parsed.error()));
  co_return read_openai_image_reply(*parsed);
}

} // namespace kavro::ai
