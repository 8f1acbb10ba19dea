/*
 * Decides whether a user-written task mapping may be used, by running a fixed sequence of checks
 * over the record and stopping at the first that fails. Small predicates judge one header, path,
 * pointer, field name or word list, and validate_generic_video_config turns a false answer into
 * the matching message. Checks that yield an error of their own have it passed on as it is. The
 * first failure is the one reported, so reordering the checks changes which message a mapping with
 * several faults gets.
 */
#include "ai/transport/mapping_checks.hpp"

#include "ai/transport/detail/mapping_validation.hpp"
#include "ai/transport/metadata_checks.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/http/header.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/one_of.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kavro::ai {

namespace {

constexpr std::array<std::string_view, 3> result_types{"url", "base64", "binary"};
constexpr std::array<std::string_view, 2> result_methods{"GET", "POST"};
constexpr std::array<std::string_view, 3> create_methods{"POST", "PUT", "PATCH"};
constexpr std::array<std::string_view, 8> auth_styles{
    "bearer", "header", "query", "basic", "key", "none", "x-api-key", "x-goog-api-key"};
constexpr std::array<std::string_view, 2> status_methods{"GET", "POST"};
constexpr std::array<std::string_view, 3> cancel_methods{"DELETE", "POST", "PUT"};
// These are whole values, not prefixes: "Bearer ${API_KEY}" is accepted, while a key typed in
// directly or another wording around the placeholder is not.
constexpr std::array<std::string_view, 3> credential_header_values{"${API_KEY}", "Key ${API_KEY}",
                                                                   "Bearer ${API_KEY}"};

Status mapping_refused(std::string_view text) {
  return fail(text);
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The limit counts bytes, not characters, and is itself still allowed: 512 bytes hold at most 170
// Chinese characters of three UTF-8 bytes each. An empty value passes.
bool bounded_line(std::string_view value, std::size_t limit) {
  return value.size() <= limit && !has_line_break(value);
}

// The name and length rules bind every header. After them, a name that is_credential_free_header
// accepts may carry any bounded line, and every other name must carry one of the placeholder
// forms.
bool header_entry_allowed(const std::string& name, const std::string& value) {
  const std::string lowered = ascii_lowered(name);
  if (is_unsafe_header_name(lowered) || !bounded_line(value, kMaxTaskValueBytes))
    return false;
  return is_credential_free_header(lowered) || text::is_one_of(credential_header_values, value);
}

// A ":" would allow a scheme or port, "?" and "#" would start a query or fragment, and a leading
// "//" would name another host once joined to the base. ".." is refused anywhere, so "/v1/a..b"
// fails as well as "/../x".
bool task_path_allowed(std::string_view path) {
  return !path.empty() && path.size() <= kMaxTaskPathBytes &&
         path.find_first_of(":?#") == std::string_view::npos &&
         path.find("..") == std::string_view::npos && !path.starts_with("//");
}

// Looks at the length and the first character only; the rest of the path is not parsed here.
bool pointer_allowed(std::string_view pointer) {
  return !pointer.empty() && pointer.size() <= kMaxTaskPointerBytes &&
         (pointer.front() == '/' || pointer.front() == '$');
}

bool field_name_allowed(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTaskFieldBytes && !has_invalid_field_char(name);
}

// Each of the four status lists goes through this, so a mapping that names no failed words, for
// example, is refused.
bool status_words_allowed(const std::vector<std::string>& words) {
  return !words.empty() && words.size() <= kMaxStatusWords &&
         std::ranges::all_of(
             words, [](const std::string& word) { return word.size() <= kMaxStatusWordBytes; });
}

// An absent template passes. The size is that of the compact text, so the user's own spacing does
// not count, and it is tested first so that the secret scan only walks a bounded template.
Status check_template(const std::optional<json::Value>& request_template) {
  if (!request_template)
    return {};
  // The writer puts NaN and infinities as null, so every held value has a compact text.
  if (json::write_compact(*request_template).size() > kMaxTaskTemplateBytes)
    return mapping_refused(kTaskTemplateTooLarge);
  return reject_embedded_secrets(*request_template);
}

// Unset values pass. Both ranges include their ends: 1 to 120 seconds between polls, 30 to 7200
// seconds for the timeout.
bool timing_allowed(const GenericVideoConfig& config) {
  if (config.create_method && !text::is_one_of(create_methods, *config.create_method))
    return false;
  if (config.poll_interval_seconds &&
      (*config.poll_interval_seconds < 1 || *config.poll_interval_seconds > 120))
    return false;
  return !config.timeout_seconds ||
         (*config.timeout_seconds >= 30 && *config.timeout_seconds <= 7200);
}

} // namespace

// header_entry_allowed passes a lowered name but the auth_header check passes it as written, so
// the refused-name test must ignore case by itself.
bool is_unsafe_header_name(std::string_view name) {
  return !http::is_header_name(name) || is_refused_header_name(name);
}

bool has_invalid_query_param(const std::map<std::string, std::string>& query) {
  return std::ranges::any_of(query, [](const auto& entry) {
    const auto& [key, value] = entry;
    // all_of is true for an empty string, so the empty key needs its own test.
    const bool key_ok =
        !key.empty() && key.size() <= kMaxTaskQueryKeyBytes &&
        std::ranges::all_of(key, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
    return !key_ok || !bounded_line(value, kMaxTaskValueBytes);
  });
}

// Empty text counts as having no invalid character; field_name_allowed therefore tests for
// emptiness itself.
bool has_invalid_field_char(std::string_view text) {
  return !std::ranges::all_of(text,
                              [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.'; });
}

Status validate_generic_video_config(const GenericVideoConfig& config) {
  // An unset type counts as "url", so only an explicit "binary" brings in the endpoint rule below.
  const std::string result_type = config.result_response_type.value_or("url");
  if (!text::is_one_of(result_types, result_type))
    return mapping_refused(kTaskResultTypeInvalid);
  if (config.result_method && !text::is_one_of(result_methods, *config.result_method))
    return mapping_refused(kTaskResultMethodInvalid);
  // An empty endpoint counts as missing here. For the other result types an empty one is refused
  // later by task_path_allowed.
  if (result_type == "binary" && (!config.result_endpoint || config.result_endpoint->empty()))
    return mapping_refused(kTaskBinaryNeedsEndpoint);
  if (config.error_pointer) {
    // The pointer is resolved against a default value just to learn whether the path is accepted.
    // What it resolves to is dropped; only the error is used.
    static const json::Value nothing;
    if (auto path = resolve_mapping_path(nothing, *config.error_pointer); !path)
      return fail(path.error());
  }
  if (config.file_fields.size() > kMaxTaskFileFields)
    return mapping_refused(kTaskTooManyFiles);
  for (const FileField& file_field : config.file_fields) {
    if (auto valid = validate_file_field(file_field); !valid)
      return valid;
  }
  if (!timing_allowed(config))
    return mapping_refused(kTaskMethodOrTimingInvalid);
  if (config.headers.size() > kMaxTaskEntries)
    return mapping_refused(kTaskHeadersTooMany);
  for (const auto& [name, value] : config.headers) {
    if (!header_entry_allowed(name, value))
      return mapping_refused(kTaskHeaderUnsafe);
  }
  // Both fields are judged whatever config.auth says, so a bad leftover value refuses a mapping
  // even when its style is "none".
  if ((config.auth_header && is_unsafe_header_name(*config.auth_header)) ||
      (config.auth_prefix && !bounded_line(*config.auth_prefix, kMaxAuthPrefixBytes)))
    return mapping_refused(kTaskAuthFieldInvalid);
  if (config.query.size() > kMaxTaskEntries || has_invalid_query_param(config.query))
    return mapping_refused(kTaskQueryInvalid);
  // The query is rebuilt as a JSON object so that the secret scan used for templates can also
  // cover its entries.
  json::Value query = json::Value::object();
  for (const auto& [key, value] : config.query)
    query[key] = value;
  if (auto clean = reject_embedded_secrets(query); !clean)
    return clean;
  // The list holds pointers so that the optional templates are not copied.
  for (const auto* request_template :
       {&config.body_template, &config.status_body_template, &config.cancel_body_template,
        &config.result_body_template}) {
    if (auto checked = check_template(*request_template); !checked)
      return checked;
  }
  // The submit and status paths are required, since an empty path fails; the cancel and result
  // paths are checked only when set.
  if (!task_path_allowed(config.submit_endpoint) || !task_path_allowed(config.status_endpoint) ||
      (config.cancel_endpoint && !task_path_allowed(*config.cancel_endpoint)) ||
      (config.result_endpoint && !task_path_allowed(*config.result_endpoint)))
    return mapping_refused(kTaskPathNotRelative);
  if (!pointer_allowed(config.id_pointer) || !pointer_allowed(config.status_pointer) ||
      !pointer_allowed(config.result_pointer))
    return mapping_refused(kTaskPointerInvalid);
  if (!field_name_allowed(config.model_field) || !field_name_allowed(config.prompt_field) ||
      !field_name_allowed(config.ratio_field) || !field_name_allowed(config.duration_field) ||
      (config.image_field && !field_name_allowed(*config.image_field)))
    return mapping_refused(kTaskFieldNameInvalid);
  // cancel_method is checked even without a cancel_endpoint, so it must hold a listed method in
  // every mapping.
  if (!text::is_one_of(auth_styles, config.auth) ||
      !text::is_one_of(status_methods, config.status_method) ||
      !text::is_one_of(cancel_methods, config.cancel_method))
    return mapping_refused(kTaskAuthOrMethodUnsupported);
  if (!status_words_allowed(config.queued) || !status_words_allowed(config.processing) ||
      !status_words_allowed(config.succeeded) || !status_words_allowed(config.failed))
    return mapping_refused(kTaskStatusWordsInvalid);
  return {};
}

} // namespace kavro::ai
