#pragma once

// A user-defined HTTP JSON call, read from a model binding's metadata under "genericHttp" each
// time it is used; never written. The transport checks the values and builds the request.

#include "ai/records/file_field.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {

struct HttpMapping {
  std::string method;
  std::string endpoint;
  std::string auth;
  std::optional<std::string> auth_header;
  std::optional<std::string> auth_prefix;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> query;
  json::Value body;
  std::string text_path;
  std::optional<std::string> response_type;
  std::optional<std::string> error_path;
  std::vector<FileField> file_fields;

  friend bool operator==(const HttpMapping&, const HttpMapping&) = default;

  using H = HttpMapping;
  static constexpr auto json_record =
      json::record("struct HttpMapping", json::field("method", &H::method),
                   json::field("endpoint", &H::endpoint), json::field("auth", &H::auth),
                   json::optional_field("authHeader", &H::auth_header),
                   json::optional_field("authPrefix", &H::auth_prefix),
                   json::optional_field("headers", &H::headers),
                   json::optional_field("query", &H::query), json::optional_field("body", &H::body),
                   json::optional_field("textPath", &H::text_path),
                   json::optional_field("responseType", &H::response_type),
                   json::optional_field("errorPath", &H::error_path),
                   json::optional_field("fileFields", &H::file_fields))
          .signed_exponents_in_messages();
};

// The mapping from the metadata member (object or array form), or the reader's message.
Result<HttpMapping> http_mapping_from_value(json::Value value);

} // namespace kavro::ai
