/*
 * Requests a picture in one of three dialects and returns its decoded bytes. The dialect is
 * settled first, with the built-in catalog able to override the caller's choice, and then decides
 * the body, path, key header and the way the reply is read. Sending and JSON parsing are left to
 * request_image_json.
 */
#include "ai/media/detail/native_image.hpp"

#include "ai/transport/image_protocol.hpp"
#include "core/json/reader.hpp"

namespace kavro::ai {
namespace {

// Adjacent literals join into one JSON array, so the commas and brackets between rows sit inside
// the pieces. A syntax slip would make is_catalog_model answer false for every model without an
// error.
constexpr std::string_view kCatalog =
    R"([{"model":"gemini-3.1-flash-image","displayName":"Nano Banana 2","protocol":"gemini-image","aspectRatios":["9:16","16:9","1:1"],"imageSize":"1K"},)"
    R"({"model":"gemini-3.1-flash-lite-image","displayName":"Nano Banana 2 Lite","protocol":"gemini-image","aspectRatios":["9:16","16:9","1:1"],"imageSize":"1K"},)"
    R"({"model":"gemini-3-pro-image","displayName":"Nano Banana Pro","protocol":"gemini-image","aspectRatios":["9:16","16:9","1:1"],"imageSize":"1K"},)"
    R"({"model":"gemini-2.5-flash-image","displayName":"Nano Banana","protocol":"gemini-image","aspectRatios":["9:16","16:9","1:1"],"imageSize":"1K"}])";

// Parses the catalog on each call and compares the whole id, case included; an id with a stray
// space is not found.
bool is_catalog_model(std::string_view model) {
  const auto catalog = json::parse(kCatalog);
  if (!catalog)
    return false;
  for (const json::Value& row : *catalog) {
    if (const json::Value* name = json::find_member(row, "model");
        name && name->is_string() && name->get_ref<const std::string&>() == model)
      return true;
  }
  return false;
}

} // namespace

std::string_view gemini_image_catalog() {
  return kCatalog;
}

boost::asio::awaitable<Result<std::string>> request_native_image(const ImageAdapterRequest& request,
                                                                 std::string_view protocol) {
  // A catalog model named under plain "gemini" only speaks the interactions dialect.
  const std::string settled(protocol == "gemini" && is_catalog_model(request.model)
                                ? std::string_view("gemini-image")
                                : protocol);
  // From here on use the settled dialect, not the parameter, or the body, address and reply reader
  // would disagree. For example, "gemini" with "gemini-2.5-flash-image" is sent to
  // "/v1beta/interactions".
  auto body = build_image_request_body(settled, request.model, request.prompt, request.ratio);
  if (!body)
    co_return std::unexpected(std::move(body.error()));

  std::string path;
  http::Headers headers;
  if (settled == "gemini") {
    // Only this branch puts the model id into the URL. An id such as "a?b" would end the path
    // early and push ":generateContent" into the query.
    if (request.model.find_first_of("/?#") != std::string_view::npos)
      co_return fail(kGeminiModelIdInvalid);
    path = "/v1beta/models/" + std::string(request.model) + ":generateContent";
    headers.push_back({"x-goog-api-key", std::string(request.api_key)});
  } else if (settled == "gemini-image") {
    path = "/v1beta/interactions";
    headers.push_back({"x-goog-api-key", std::string(request.api_key)});
  } else {
    // Reached by any protocol other than the two Gemini ones; the path is appended to the base URL
    // without a version prefix.
    path = "/images/generations";
    headers.push_back({"Authorization", "Bearer " + std::string(request.api_key)});
  }
  headers.push_back({"Content-Type", "application/json"});
  auto target = image_request_url(request.base_url, path);
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  const auto prepared =
      PreparedRequest::make("POST", std::move(*target), std::move(headers), std::move(*body));
  auto parsed =
      co_await request_image_json(request, prepared, kNativeImageNoReply, kNativeImageIncompatible);
  if (!parsed)
    co_return std::unexpected(std::move(parsed.error()));
  // Takes the same settled dialect as the body builder, because the picture's place in the reply
  // depends on it.
  auto bytes = extract_image_data(settled, *parsed);
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));
  co_return std::string(bytes->begin(), bytes->end());
}

} // namespace kavro::ai
