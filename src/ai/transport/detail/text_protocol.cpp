/*
 * Looks a protocol id up in one table to get its family, and lets the family decide both the
 * request sent and the place in the reply where the text is found. build_text_request and
 * extract_reply_text are the two ends of one call and must be given the same protocol id, since
 * each repeats the lookup. The collectors join text that a reply spreads over an array.
 * build_chat_request stands apart from the table and takes a preset instead. No state is kept
 * between calls.
 */
#include "ai/transport/detail/text_protocol.hpp"

#include "core/json/pointer.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kavro::ai {
namespace {

// chat_v1 and chat share the request body and the reply shape; they differ only in the "v1/" that
// build_text_request puts before the path.
enum class Family { chat_v1, chat, responses, anthropic, gemini, ollama, dashscope };

struct ProtocolRow {
  std::string_view id;
  Family family;
};

// Ids are matched byte for byte, so "anthropic" and "ANTHROPIC_MESSAGES" need a row each. The
// array size must equal the number of rows: a spare element would have an empty id and the first
// family, so an empty protocol would then be taken for chat_v1.
constexpr std::array<ProtocolRow, 13> kTextProtocols = {{
    {"OPENAI_CHAT_COMPLETIONS", Family::chat_v1},
    {"GENERIC_OPENAI_COMPATIBLE", Family::chat_v1},
    {"openai-compatible", Family::chat},
    {"ark", Family::chat},
    {"OPENAI_RESPONSES", Family::responses},
    {"ANTHROPIC_MESSAGES", Family::anthropic},
    {"GENERIC_ANTHROPIC_COMPATIBLE", Family::anthropic},
    {"anthropic", Family::anthropic},
    {"GEMINI_GENERATE_CONTENT", Family::gemini},
    {"GENERIC_GEMINI_COMPATIBLE", Family::gemini},
    {"gemini", Family::gemini},
    {"OLLAMA_NATIVE", Family::ollama},
    {"DASHSCOPE_NATIVE", Family::dashscope},
}};

constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Read by build_chat_request alone; the bodies of build_text_request carry no temperature for any
// protocol.
constexpr std::string_view kTemperatureFreePresets[] = {"deepseek", "doubao", "openai", "kimi"};

std::optional<Family> family_of(std::string_view protocol) {
  for (const ProtocolRow& row : kTextProtocols) {
    if (row.id == protocol)
      return row.family;
  }
  return std::nullopt;
}

json::Value chat_messages(std::string_view system, std::string_view user) {
  return json::Value::array({json::Value{{"role", "system"}, {"content", system}},
                             json::Value{{"role", "user"}, {"content", user}}});
}

// A missing member or one that is not a string counts as a mismatch, so callers need no type check
// of their own before asking.
bool string_member_is(const json::Value& value, std::string_view name, std::string_view expected) {
  const json::Value* found = json::find_member(value, name);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Gives no value when the expected place is missing or has the wrong type. The array families can
// also give an empty string, when the array is there but holds no matching text;
// extract_reply_text turns both outcomes into the same error.
std::optional<std::string> find_reply_text(Family family, const json::Value& reply) {
  switch (family) {
  case Family::chat_v1:
  case Family::chat:
    if (const std::string* text = json::find_string(reply, "/choices/0/message/content"))
      return *text;
    return std::nullopt;
  case Family::responses: {
    // The ready-joined text is preferred and ends the search, so the same answer is not also
    // gathered from the "output" array.
    if (const std::string* text = json::find_string(reply, "/output_text"))
      return *text;
    const json::Value* output = json::find_member(reply, "output");
    if (output == nullptr || !output->is_array())
      return std::nullopt;
    return collect_output_text(*output);
  }
  case Family::anthropic: {
    const json::Value* content = json::find_member(reply, "content");
    if (content == nullptr || !content->is_array())
      return std::nullopt;
    return collect_text_blocks(*content);
  }
  case Family::gemini: {
    const json::Value* parts = json::find_pointer(reply, "/candidates/0/content/parts");
    if (parts == nullptr || !parts->is_array())
      return std::nullopt;
    return collect_part_texts(*parts);
  }
  case Family::ollama:
    if (const std::string* text = json::find_string(reply, "/message/content"))
      return *text;
    return std::nullopt;
  case Family::dashscope: {
    // The message form comes first because the request asks for it with "result_format". The plain
    // "/output/text" is tried only when that place is absent: a message content that is present
    // but not a string yields no text, without a second try.
    const json::Value* found = json::find_pointer(reply, "/output/choices/0/message/content");
    if (found == nullptr)
      found = json::find_pointer(reply, "/output/text");
    if (found == nullptr || !found->is_string())
      return std::nullopt;
    return found->get<std::string>();
  }
  }
  return std::nullopt;
}

} // namespace

// Fills path, body and key header by family. The key itself never enters the request here;
// text_auth_headers adds it later from the header name chosen here.
Result<TextRequest> build_text_request(std::string_view protocol, std::string_view model,
                                       std::string_view system, std::string_view user) {
  const auto family = family_of(protocol);
  if (!family)
    return ai_fail(kNotATextProtocol);
  TextRequest request;
  // The default for the families that do not name a key header of their own; Anthropic and Gemini
  // overwrite it below.
  request.auth_header = "Authorization";
  switch (*family) {
  case Family::chat_v1:
  case Family::chat:
    request.path = *family == Family::chat_v1 ? "v1/chat/completions" : "chat/completions";
    request.body = {{"model", model}, {"messages", chat_messages(system, user)}};
    break;
  case Family::responses:
    request.path = "v1/responses";
    request.body = {{"model", model}, {"instructions", system}, {"input", user}};
    break;
  // The system prompt is a top-level member here, not a message, so chat_messages does not fit.
  // Setting api_version is what makes text_auth_headers send the version header.
  case Family::anthropic:
    request.path = "v1/messages";
    request.auth_header = "x-api-key";
    request.api_version = std::string(kAnthropicVersion);
    request.body = {
        {"model", model},
        {"max_tokens", 4096},
        {"system", system},
        {"messages", json::Value::array({json::Value{{"role", "user"}, {"content", user}}})}};
    break;
  case Family::gemini:
    // Only this family puts the model into the path, where "#", "?", "/" or ".." would change
    // which resource is addressed. For example "m/../x" is refused, while "gemini-pro" becomes
    // "v1beta/models/gemini-pro:generateContent".
    if (model.find_first_of("#/?") != std::string_view::npos ||
        model.find("..") != std::string_view::npos) {
      return ai_fail(kUnsafeModelId);
    }
    request.path = "v1beta/models/" + std::string(model) + ":generateContent";
    request.auth_header = "x-goog-api-key";
    request.body = {
        {"systemInstruction", {{"parts", json::Value::array({json::Value{{"text", system}}})}}},
        {"contents",
         json::Value::array({json::Value{
             {"role", "user"}, {"parts", json::Value::array({json::Value{{"text", user}}})}}})}};
    break;
  case Family::ollama:
    request.path = "api/chat";
    // Streaming is turned off explicitly because find_reply_text expects one whole JSON reply with
    // a single "/message/content".
    request.body = {{"model", model}, {"messages", chat_messages(system, user)}, {"stream", false}};
    break;
  case Family::dashscope:
    request.path = "api/v1/services/aigc/text-generation/generation";
    request.body = {{"model", model},
                    {"input", {{"messages", chat_messages(system, user)}}},
                    {"parameters", {{"result_format", "message"}}}};
    break;
  }
  return request;
}

// An unknown protocol gives the same error as a reply without text, unlike build_text_request,
// which has its own message for it.
Result<std::string> extract_reply_text(std::string_view protocol, const json::Value& reply) {
  const auto family = family_of(protocol);
  if (!family)
    return ai_fail(kNoReadableText);
  auto text = find_reply_text(*family, reply);
  if (!text || text::is_blank(*text))
    return ai_fail(kNoReadableText);
  return std::move(*text);
}

json::Value build_chat_request(const std::optional<std::string>& preset_id, std::string_view model,
                               std::string_view system, std::string_view user) {
  json::Value body = {{"model", model}, {"messages", chat_messages(system, user)}};
  // The preset is tested for presence before it is dereferenced. Without a preset the temperature
  // is sent.
  const bool temperature_free =
      preset_id && std::find(std::begin(kTemperatureFreePresets), std::end(kTemperatureFreePresets),
                             *preset_id) != std::end(kTemperatureFreePresets);
  if (!temperature_free)
    body["temperature"] = 0.7;
  return body;
}

// Joins the parts in array order with nothing between them: "Hel" and "lo" become "Hello". Items
// without a "content" array and parts of another type are skipped rather than failing the reply,
// and no match at all gives an empty string.
std::string collect_output_text(const json::Value& output) {
  std::string text;
  for (const json::Value& item : output) {
    const json::Value* content = json::find_member(item, "content");
    if (content == nullptr || !content->is_array())
      continue;
    for (const json::Value& part : *content) {
      const json::Value* part_text = json::find_member(part, "text");
      if (string_member_is(part, "type", "output_text") && part_text != nullptr &&
          part_text->is_string()) {
        text += part_text->get_ref<const std::string&>();
      }
    }
  }
  return text;
}

std::string collect_text_blocks(const json::Value& content) {
  std::string text;
  for (const json::Value& block : content) {
    const json::Value* block_text = json::find_member(block, "text");
    if (string_member_is(block, "type", "text") && block_text != nullptr && block_text->is_string())
      text += block_text->get_ref<const std::string&>();
  }
  return text;
}

// Unlike the other two collectors, this one asks for no "type" member: having a string "text" is
// enough.
std::string collect_part_texts(const json::Value& parts) {
  std::string text;
  for (const json::Value& part : parts) {
    const json::Value* part_text = json::find_member(part, "text");
    if (part_text != nullptr && part_text->is_string())
      text += part_text->get_ref<const std::string&>();
  }
  return text;
}

// An empty key adds no key header at all, but the version header is still sent. The "Bearer "
// prefix depends on the exact spelling "Authorization" set by build_text_request.
http::Headers text_auth_headers(const TextRequest& request, std::string_view api_key) {
  http::Headers headers;
  if (!api_key.empty()) {
    headers.push_back({request.auth_header, request.auth_header == "Authorization"
                                                ? "Bearer " + std::string(api_key)
                                                : std::string(api_key)});
  }
  if (request.api_version)
    headers.push_back({"anthropic-version", *request.api_version});
  return headers;
}

} // namespace kavro::ai
