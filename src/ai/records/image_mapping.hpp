#pragma once

// A user-defined HTTP image call, read from a model binding's metadata under "genericImage" each
// time it is used; never written. Which values are accepted is the caller's test.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string>

namespace kavro::ai {

struct ImageMapping {
  std::string endpoint;
  std::string auth;
  std::string prompt_field;
  std::string model_field;
  std::string width_field;
  std::string height_field;
  std::string response_type;
  std::string result_pointer;

  friend bool operator==(const ImageMapping&, const ImageMapping&) = default;

  using I = ImageMapping;
  static constexpr auto json_record =
      json::record("struct ImageMapping", json::field("endpoint", &I::endpoint),
                   json::field("auth", &I::auth), json::field("promptField", &I::prompt_field),
                   json::field("modelField", &I::model_field),
                   json::field("widthField", &I::width_field),
                   json::field("heightField", &I::height_field),
                   json::field("responseType", &I::response_type),
                   json::field("resultPointer", &I::result_pointer))
          .signed_exponents_in_messages();
};

// The mapping from the metadata member (object or array form), or the reader's message.
Result<ImageMapping> image_mapping_from_value(json::Value value);

} // namespace kavro::ai
