/*
 * Makes one image at Cloudflare in a single POST: check the address, build the form, send it with
 * the key, then read the picture from the JSON reply. There is no polling or retry, and the first
 * failure is the result.
 */
#include "ai/media/detail/cloudflare_image.hpp"

#include "ai/media/detail/image_replies.hpp"
#include "ai/media/detail/native_image.hpp"
#include "ai/transport/image_protocol.hpp"
#include "core/json/reader.hpp"

namespace kavro::ai {

boost::asio::awaitable<Result<std::string>>
request_cloudflare_image(const ImageAdapterRequest& request) {
  // Checked first, so the key is never put into a request for a refused address.
  if (auto allowed = check_cloudflare_base_url(request.base_url); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto form = build_cloudflare_image_form(request.model, request.prompt, request.ratio);
  if (!form)
    co_return std::unexpected(std::move(form.error()));
  // The model id, slashes included, is the path's last part.
  auto target = image_request_url(request.base_url, "/" + std::string(request.model));
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  // The boundary in the header must be the one the form body was built with.
  const auto prepared =
      PreparedRequest::make("POST", std::move(*target),
                            {{"Authorization", "Bearer " + std::string(request.api_key)},
                             {"Content-Type", "multipart/form-data; boundary=" + form->boundary}},
                            std::move(form->body));
  auto reply = co_await send_provider_request(request.client, prepared, kLargeImageReplyLimit,
                                              kNativeImageNoReply);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  // Tested before parsing, so an error page that is not JSON still reports its status.
  if (!is_success_status(reply->status))
    co_return fail(image_status_message(reply->status));
  auto parsed = json::parse(reply->body);
  if (!parsed)
    co_return fail(kCloudflareImageIncompatible);
  co_return read_cloudflare_image_reply(*parsed);
}

} // namespace kavro::ai
