/*
 * Runs one image request against an endpoint described by a stored mapping. The mapping supplies
 * the body fields, address, key header and reply shape; everything is built and checked before the
 * first send. The reply then takes one of three routes, raw bytes, Base64 or a link fetched by a
 * second client, and all three meet in a single size and signature check.
 */
#include "ai/media/detail/mapped_image.hpp"

#include "ai/media/detail/openai_image.hpp"
#include "ai/records/image_mapping.hpp"
#include "ai/tasks/task_addresses.hpp"
#include "ai/transport/image_protocol.hpp"
#include "ai/transport/policy.hpp"

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost";
}

// Any value other than the two header names falls through to a bearer token.
http::Headers mapped_auth_headers(std::string_view auth, std::string_view api_key) {
  if (auth == "api-key")
    return {{"api-key", std::string(api_key)}};
  if (auth == "x-api-key")
    return {{"x-api-key", std::string(api_key)}};
  return {{"Authorization", "Bearer " + std::string(api_key)}};
}

// A result link: plain HTTP only back to the same loopback origin as the connection, a client of
// its own that may reach this machine only then, and never the key.
asio::awaitable<Result<std::string>> download_result(const ImageAdapterRequest& request,
                                                     std::string_view link) {
  auto url = url::Url::parse(link);
  if (!url)
    co_return fail(kImageDownloadUrlInvalid);
  const bool loopback = is_loopback_name(request.parsed_base_url.host()) &&
                        url->origin() == request.parsed_base_url.origin();
  if (auto allowed = validate_provider_url(*url, loopback); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Must come before the request is made, since that moves the URL away.
  auto client =
      co_await build_ai_client(*url, NetworkPermissions{loopback, false}, request.transport);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  const auto download = PreparedRequest::make("GET", std::move(*url), {});
  auto response = co_await client->send(download);
  // A failed send and a refusing status give the same message.
  if (!response || !is_success_status(response->status()))
    co_return fail(kImageDownloadFailed);
  co_return co_await read_provider_response(*response, kMappedImageDownloadLimit);
}

} // namespace

asio::awaitable<Result<std::string>> request_mapped_image(const ImageAdapterRequest& request) {
  const json::Value* stored = json::find_member(request.model_metadata, "genericImage");
  if (stored == nullptr)
    co_return fail(kImageMappingMissing);
  auto mapping = image_mapping_from_value(*stored);
  if (!mapping)
    co_return fail(kImageMappingInvalid);
  auto body = build_image_mapping_body(*mapping, request.model, request.prompt, request.ratio);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  auto address = validate_api_base_url(request.base_url, mapping->endpoint);
  if (!address)
    co_return std::unexpected(std::move(address.error()));
  auto target = url::Url::parse(*address);
  if (!target)
    co_return fail(kInvalidApiBaseUrl);
  http::Headers headers = mapped_auth_headers(mapping->auth, request.api_key);
  headers.push_back({"Content-Type", "application/json"});
  const auto prepared =
      PreparedRequest::make("POST", std::move(*target), std::move(headers), std::move(*body));
  // The larger limit leaves room for Base64: a picture of 26,214,400 bytes, the download limit,
  // takes 34,952,536 characters and still fits in 36,700,160 with the JSON around it.
  auto reply = co_await send_provider_request(request.client, prepared, kLargeImageReplyLimit,
                                              kOpenAiImageNoReply);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  // Only the status is reported; unlike request_image_json, the reply's text is not quoted.
  if (!is_success_status(reply->status))
    co_return fail(image_status_message(reply->status));

  std::string candidate;
  // The body is the picture itself here, so it is never parsed as JSON.
  if (mapping->response_type == "binary") {
    candidate = std::move(reply->body);
  } else {
    auto found = mapped_image_result(*mapping, reply->body);
    if (!found)
      co_return std::unexpected(std::move(found.error()));
    const std::string& value = *found;
    if (mapping->response_type == "base64") {
      auto decoded = decode_image_base64(value);
      if (!decoded)
        co_return std::unexpected(std::move(decoded.error()));
      candidate = std::move(*decoded);
    } else {
      // Every response type other than "binary" and "base64" is treated as a link.
      auto downloaded = co_await download_result(request, value);
      if (!downloaded)
        co_return std::unexpected(std::move(downloaded.error()));
      candidate = std::move(*downloaded);
    }
  }
  // Tested on the final bytes, whichever route they took. An empty candidate fails here too, as it
  // has no signature.
  if (candidate.size() > kMaxImageBytes || !is_png_or_jpeg(candidate))
    co_return fail(kMappedImageNotPicture);
  co_return candidate;
}

} // namespace kavro::ai
