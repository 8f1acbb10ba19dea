#pragma once

// How the record tests read and show records: a read through the text reader (whole document),
// through json::parse and the value reader, or the error text; records shown as their compact
// document form.

#include "ai/records/document_json.hpp"
#include "ai/records/video_generation_request.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

#include <gtest/gtest.h>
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

namespace kavro::ai::testing {

// One input through both readers. `value` is what the value reader gives (shown as above); `text`
// what the text reader gives, or empty when it is the value reader's outcome with a position
// added to a message.
struct ReadCase {
  std::string input;
  std::string value;
  std::string text = {};
};

template <json::Record T, std::size_t N> void expect_reads(const ReadCase (&cases)[N]) {
  for (const ReadCase& read : cases) {
    EXPECT_EQ(from_value<T>(read.input), read.value) << read.input;
    std::string text = from_text<T>(read.input);
    if (!read.text.empty()) {
      EXPECT_EQ(text, read.text) << read.input;
    } else if (read.value.starts_with("error: ")) {
      EXPECT_TRUE(text.starts_with(read.value + " at line ")) << read.input << "\n" << text;
    } else {
      EXPECT_EQ(text, read.value) << read.input;
    }
  }
}

} // namespace kavro::ai::testing

namespace kavro::ai::testing {

// A request of the model "m" with only its four required fields.
inline VideoGenerationRequest basic_request(std::string prompt, std::string aspect_ratio,
                                            std::uint32_t duration) {
  VideoGenerationRequest request;
  request.prompt = std::move(prompt);
  request.model = "m";
  request.aspect_ratio = std::move(aspect_ratio);
  request.duration = duration;
  return request;
}

} // namespace kavro::ai::testing
