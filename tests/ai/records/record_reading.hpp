#pragma once

// How the record tests read and show records: a read through the text reader (whole document),
// through json::parse and the value reader, or the error text; records shown as their compact
// document form.

#include "ai/records/document_json.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

#include <string>
#include <string_view>

namespace kavro::ai::testing {

// The compact document, or "error: " and the message.
template <json::Record T> std::string shown(const Result<T>& read) {
  if (!read)
    return "error: " + read.error().message;
  return write_compact(*read);
}

template <json::Record T> std::string from_text(std::string_view text) {
  return shown(json::read_record<T>(text));
}

// Parses first (a document that does not parse is shown as the parser's error).
template <json::Record T> std::string from_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return "parse error: " + value.error().message;
  return shown(json::read_record<T>(*value));
}

// A JSON text as the sorted compact form, which does not depend on member order.
inline std::string sorted(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return "parse error: " + value.error().message;
  return json::write(*value, compact_document);
}

} // namespace kavro::ai::testing
