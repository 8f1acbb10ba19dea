/*
 * Turns the finished child's output and exit code into either the reply's `result` or one failure
 * text. The reading function refuses oversized or malformed output first, and hands every other
 * unsuccessful reply to the text builder. Both look members up through one helper that answers
 * null for a missing one, so a reply of any JSON shape can be judged.
 */
#include "download/extract/detail/extractor_reply.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <array>
#include <utility>

namespace kavro::download {
namespace {

json::Value reply_member(const json::Value& reply, const char* key) {
  if (!reply.is_object())
    return json::Value();
  const auto found = reply.find(key);
  return found == reply.end() ? json::Value() : *found;
}

} // namespace

std::string extractor_failure_text(const json::Value& reply) {
  const json::Value code = reply_member(reply, "errorCode");
  const std::string word =
      code.is_string() ? code.get<std::string>() : std::string(kExtractorFailed);
  if (word == "INVALID_URL" || word == "URL_BLOCKED")
    return word;
  // In byte order of the names; `layer` is reported from `errorLayer`.
  static constexpr std::array<std::pair<const char*, const char*>, 5> kDetails = {{
      {"engineVersion", "engineVersion"},
      {"exceptionType", "exceptionType"},
      {"layer", "errorLayer"},
      {"reason", "reason"},
      {"technicalReason", "technicalReason"},
  }};
  json::Value details = json::Value::object();
  for (const auto& [name, source] : kDetails)
    details[name] = reply_member(reply, source);
  // The code stands first because the link resolver recognises final refusals by how the text
  // starts.
  return word + ": " + json::write_compact(details);
}

Result<json::Value> read_extractor_reply(std::string_view output, int exit_code) {
  if (output.size() > kMaxExtractorReplyBytes)
    return fail(kReplyTooLarge);
  auto reply = json::parse(output);
  if (!reply)
    return fail(kReplyInvalid);
  // An `ok` that is missing or is the string "true" counts as failure, and so does a true `ok`
  // with a non-zero exit code. A success without `result` hands back null.
  const json::Value ok = reply_member(*reply, "ok");
  if (exit_code == 0 && ok.is_boolean() && ok.get<bool>())
    return reply_member(*reply, "result");
  return fail(extractor_failure_text(*reply));
}

} // namespace kavro::download
