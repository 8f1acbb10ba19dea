/*
 * Builds and sends the voice-over requests of two services that differ in address, authentication
 * header and the place of the voice: OpenAI-compatible endpoints take it in the JSON body,
 * ElevenLabs in the URL path. Both go through `speech_request` for the POST and
 * `send_provider_request` for the reply, then turn a status outside 200 to 299 into an error. The
 * voice helpers run beforehand, as the request functions use the voice they are given unchanged.
 */
#include "ai/media/detail/speech_requests.hpp"

#include "ai/media/detail/provider_reply.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// These characters all stand in a URL path without escaping, which matters because
// `elevenlabs_speech_url` inserts the id as it is. Allowing "/" or "?" here would let an id change
// the address.
bool is_voice_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A POST of compact JSON; none when the address does not parse.
std::optional<PreparedRequest> speech_request(std::string_view target, http::Headers headers,
                                              const json::Value& body) {
  auto url = url::Url::parse(target);
  if (!url)
    return std::nullopt;
  headers.push_back({"Content-Type", "application/json"});
  return PreparedRequest::make("POST", std::move(*url), std::move(headers),
                               json::write_compact_sorted(body));
}

std::string speech_status_message(int status) {
  return "配音服务 HTTP " + std::to_string(status);
}

} // namespace

std::string openai_speech_voice(std::string_view voice) {
  // The table's keys are ASCII or have no case, so lower-casing ASCII letters matches them as full
  // Unicode lower-casing would.
  const std::string lowered = ascii_lowered(voice);
  if (lowered == "nova" || lowered == "young female" || lowered == "年轻女声" ||
      lowered == "温柔女声")
    return "nova";
  if (lowered == "onyx" || lowered == "沉稳男声")
    return "onyx";
  if (lowered == "echo" || lowered == "fable" || lowered == "shimmer")
    return std::string(voice);
  // An empty or unknown voice is not an error; it ends up here, as does "alloy" itself.
  return "alloy";
}

Result<std::string> elevenlabs_voice_id(const json::Value& model_metadata) {
  const json::Value* voice = json::find_member(model_metadata, "voiceId");
  // An absent or non-text `voiceId` counts as not configured, while an empty string is present and
  // so gets the "invalid" message below.
  if (voice == nullptr || !voice->is_string())
    return fail(kElevenLabsVoiceMissing);
  const std::string& id = voice->get_ref<const std::string&>();
  if (id.empty() || id.size() > kMaxVoiceIdBytes || !std::ranges::all_of(id, is_voice_id_char))
    return fail(kElevenLabsVoiceInvalid);
  return id;
}

std::string elevenlabs_speech_url(std::string_view base_url, std::string_view voice_id) {
  // Slashes go first, or the "/v1" test would miss a base that ends in "/v1/". For example
  // "base/v1/" becomes "base/v1", then "base", and the path added below brings "/v1" back exactly
  // once.
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  if (base_url.ends_with("/v1"))
    base_url.remove_suffix(3);
  return std::string(base_url) + "/v1/text-to-speech/" + std::string(voice_id) +
         "?output_format=mp3_44100_128";
}

asio::awaitable<Result<std::string>>
request_openai_speech(AiClient& client, std::string_view base_url, std::string_view api_key,
                      std::string_view model, std::string_view text, std::string_view voice) {
  json::Value body = {{"input", std::string(text)},
                      {"model", std::string(model)},
                      {"response_format", "mp3"},
                      {"voice", std::string(voice)}};
  const auto request = speech_request(std::string(base_url) + "/audio/speech",
                                      {{"Authorization", "Bearer " + std::string(api_key)}}, body);
  // An address that does not parse gives the same message as a failed connection, and nothing is
  // sent.
  if (!request)
    co_return fail(kSpeechNoReply);
  auto reply = co_await send_provider_request(client, *request, kSpeechReplyLimit, kSpeechNoReply);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  // The provider's own words are added to the status here, and only through `reply_excerpt`, since
  // a reply may echo the key. A 401 reads as the status message, a full-width colon and the
  // excerpt.
  if (!is_success_status(reply->status))
    co_return fail(speech_status_message(reply->status) + "：" +
                   reply_excerpt(reply->body, api_key));
  co_return std::move(reply->body);
}

asio::awaitable<Result<std::string>>
request_elevenlabs_speech(AiClient& client, std::string_view base_url, std::string_view api_key,
                          std::string_view model, std::string_view text,
                          std::string_view voice_id) {
  // The voice id is missing from the body on purpose of the protocol: it is already part of the
  // URL.
  json::Value body = {{"model_id", std::string(model)}, {"text", std::string(text)}};
  const auto request =
      speech_request(elevenlabs_speech_url(base_url, voice_id),
                     {{"xi-api-key", std::string(api_key)}, {"Accept", "audio/mpeg"}}, body);
  if (!request)
    co_return fail(kSpeechNoReply);
  auto reply = co_await send_provider_request(client, *request, kSpeechReplyLimit, kSpeechNoReply);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  // Unlike the OpenAI-compatible request, the error carries the status alone and quotes nothing of
  // the reply.
  if (!is_success_status(reply->status))
    co_return fail(speech_status_message(reply->status));
  co_return std::move(reply->body);
}

} // namespace kavro::ai
