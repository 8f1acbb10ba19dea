/*
 * Judges a user-written HTTP mapping rule by rule and stops at the first failure, whose text
 * becomes the result. Size and count limits sit beside the checks on form, and the endpoint and
 * path rules are borrowed from the code that joins URLs and resolves paths, so their error texts
 * pass through unchanged. Header and query templates are expanded by the general request template
 * code and then required to be text.
 */
#include "ai/transport/detail/mapping_validation.hpp"

#include "ai/transport/policy.hpp"
#include "core/http/header.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/one_of.hpp"

#include <algorithm>
#include <array>

namespace kavro::ai {

namespace {

// Endpoints are judged against a fixed origin, so that a mapping gets the same verdict whatever
// base URL its connection has.
constexpr std::string_view placeholder_base_url = "https://mapping.example.com";

// Entries must be lower case here and in the next table, because names are lowered before they are
// compared.
constexpr std::array<std::string_view, 5> refused_header_names{
    "host", "cookie", "connection", "content-length", "transfer-encoding"};
constexpr std::array<std::string_view, 5> credential_free_headers{
    "accept", "content-type", "x-runway-version", "anthropic-version", "x-dashscope-async"};
constexpr std::array<std::string_view, 4> mapping_methods{"GET", "PUT", "POST", "PATCH"};
constexpr std::array<std::string_view, 5> mapping_auth_styles{"none", "query", "basic", "bearer",
                                                              "header"};
constexpr std::array<std::string_view, 4> response_types{"url", "text", "base64", "binary"};

// Form is checked before content, so a refused name is reported as unsafe whatever its value.
// "X-Key" with "Bearer ${API_KEY}" passes, while the same header with a literal value fails;
// "Accept" needs no reference.
Status check_header(std::string_view name, std::string_view value) {
  if (is_refused_header_name(name) || !http::is_header_name(name) || has_line_break(value) ||
      value.size() > kMaxMappingHeaderValueBytes)
    return fail(kMappingUnsafeHeader);
  if (!is_credential_free_header(name) && value.find(kApiKeyReference) == std::string_view::npos)
    return fail(kMappingHeaderNeedsCredential);
  return {};
}

Status check_path(std::string_view path) {
  // There is no reply yet, so the path is tried on a null value: only an error about the path
  // matters, and whatever it resolves to is dropped.
  static const json::Value nothing;
  if (auto resolved = resolve_mapping_path(nothing, path); !resolved)
    return fail(resolved.error());
  return {};
}

} // namespace

bool is_refused_header_name(std::string_view name) {
  return text::is_one_of(refused_header_names, ascii_lowered(name));
}

bool is_credential_free_header(std::string_view name) {
  return text::is_one_of(credential_free_headers, ascii_lowered(name));
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

Status validate_http_mapping(const HttpMapping& mapping) {
  // Method and auth style are compared as written, without the lowering that header names get.
  if (!text::is_one_of(mapping_methods, mapping.method) ||
      !text::is_one_of(mapping_auth_styles, mapping.auth))
    return fail(kMappingMethodOrAuthInvalid);
  // Only the verdict is used; the joined URL is discarded.
  if (auto joined = validate_api_base_url(placeholder_base_url, mapping.endpoint); !joined)
    return fail(joined.error());
  // File fields need a method other than GET; an empty list passes with any method.
  if (mapping.file_fields.size() > kMaxMappingFileFields ||
      (!mapping.file_fields.empty() && mapping.method == "GET"))
    return fail(kMappingMultipartInvalid);
  for (const FileField& file_field : mapping.file_fields) {
    if (auto valid = validate_file_field(file_field); !valid)
      return valid;
  }
  // Headers and query entries are counted separately, and exactly 16 of each still pass.
  if (mapping.headers.size() > kMaxMappingEntries || mapping.query.size() > kMaxMappingEntries)
    return fail(kMappingTooManyEntries);
  for (const auto& [name, value] : mapping.headers) {
    if (auto safe = check_header(name, value); !safe)
      return safe;
  }
  // An absent header name passes, but a present and empty one is refused. Testing header first
  // keeps the dereferences after it valid.
  if (const auto& header = mapping.auth_header;
      header &&
      (header->empty() || header->size() > kMaxAuthHeaderBytes || has_line_break(*header) ||
       !http::is_header_name(*header) || is_refused_header_name(*header)))
    return fail(kMappingAuthHeaderInvalid);
  if (const auto& prefix = mapping.auth_prefix;
      prefix && (prefix->size() > kMaxAuthPrefixBytes || has_line_break(*prefix)))
    return fail(kMappingAuthPrefixInvalid);
  // An absent type is judged as "text", so text_path is checked in that case too.
  const std::string response_type = mapping.response_type.value_or("text");
  if (!text::is_one_of(response_types, response_type))
    return fail(kMappingResponseTypeInvalid);
  // A binary response leaves text_path unchecked; error_path is checked for every type once it is
  // set.
  if (response_type != "binary") {
    if (auto path = check_path(mapping.text_path); !path)
      return path;
  }
  if (mapping.error_path) {
    if (auto path = check_path(*mapping.error_path); !path)
      return path;
  }
  // The writer puts NaN and infinities as null, so every held body has a compact text.
  if (json::write_compact(mapping.body).size() > kMaxMappingBodyBytes)
    return fail(kMappingBodyTooLarge);
  return {};
}

Result<std::string> expand_text_template(std::string_view text_template,
                                         const TemplateVariables& variables) {
  // Wrapped as a JSON string to reuse the request template expansion, whose result may be another
  // JSON type; that is why the type is tested below.
  auto expanded = expand_request_template(json::Value(std::string(text_template)), variables);
  if (!expanded)
    return fail(expanded.error());
  if (!expanded->is_string())
    return fail(kMappingTemplateNotText);
  return expanded->get<std::string>();
}

} // namespace kavro::ai
