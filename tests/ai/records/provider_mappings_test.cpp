/*
 * Pins down how HTTP and image mappings are read from JSON that has already been parsed into a
 * value. Each table row goes through a small wrapper that parses the text, hands the value to the
 * reader and turns the result into one string, either the compact record or the error message.
 * Both mappings accept an object with named keys or an array by position. They differ in
 * strictness: the HTTP mapping fills in defaults after its first three fields, while the image
 * mapping needs all eight.
 */
#include "ai/records/http_mapping.hpp"
#include "ai/records/image_mapping.hpp"
#include "tests/ai/records/record_reading.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::ai {
namespace {

// The mapping read from a metadata member, shown compact, or the reader's message.
template <class Mapping, class Reader>
std::string read_mapping(std::string_view text, Reader read) {
  // Parsing comes first and the reader sees a value rather than text, which is why the expected
  // messages carry no line or column. Text that is not JSON fails the test and yields an empty
  // string, so the missing value is not dereferenced.
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value)
    return {};
  return testing::shown(read(std::move(*value)));
}

std::string http(std::string_view text) {
  return read_mapping<HttpMapping>(text, http_mapping_from_value);
}

std::string image(std::string_view text) {
  return read_mapping<ImageMapping>(text, image_mapping_from_value);
}

struct MappingCase {
  std::string_view input;
  std::string_view outcome;
};

TEST(HttpMapping, reads_the_object_and_the_array_form_with_the_defaults) {
  // Absent fields do not share one default: textPath becomes an empty string, headers and query
  // empty objects, fileFields an empty array, and the others null.
  constexpr std::string_view defaults =
      R"({"method":"POST","endpoint":"/v1","auth":"none","authHeader":null,"authPrefix":null,)"
      R"("headers":{},"query":{},"body":null,"textPath":"","responseType":null,)"
      R"("errorPath":null,"fileFields":[]})";
  // The array form may stop after method, endpoint and auth, and its full length is twelve. Keys
  // match by exact case, so Method with a number is ignored as unknown. Empty texts count as
  // present, and a file field may itself be a two-element array.
  const MappingCase cases[] = {
      {R"({"method":"POST","endpoint":"/v1","auth":"none"})", defaults},
      {R"(["POST","/v1","none"])", defaults},
      {R"(["POST","/v1","none",null,null,{},{},null,"",null,null,[]])", defaults},
      {R"({"method":"POST","endpoint":"/v1","auth":"none","authHeader":null,"authPrefix":null,)"
       R"("responseType":null,"errorPath":null,"Method":7})",
       defaults},
      {R"({"method":"","endpoint":"","auth":"","body":{"b":[1,2.0],"a":"x"},)"
       R"("headers":{"X-Trace":""},"fileFields":[["f","v"]]})",
       R"({"method":"","endpoint":"","auth":"","authHeader":null,"authPrefix":null,)"
       R"("headers":{"X-Trace":""},"query":{},"body":{"a":"x","b":[1,2.0]},"textPath":"",)"
       R"("responseType":null,"errorPath":null,"fileFields":[{"field":"f","fileVariable":"v"}]})"},
  };
  for (const auto& [input, outcome] : cases)
    EXPECT_EQ(http(input), outcome) << input;
  // The body may be any kind of JSON value, so it is compared as a value and not through its
  // written form.
  for (std::string_view body : {R"("text")", "3", "[1,{}]", "null", "-2.5e-9"}) {
    std::string input = R"({"method":"","endpoint":"","auth":"","body":)" + std::string(body) + "}";
    auto read = http_mapping_from_value(*json::parse(input));
    ASSERT_TRUE(read.has_value()) << input;
    EXPECT_EQ(read->body, *json::parse(body)) << input;
  }
}

TEST(HttpMapping, refuses_with_the_first_fault) {
  // A wrong type met while walking the members is reported before any missing field, so a null
  // headers wins over the absent method. Members of a parsed object are visited in key order: with
  // method 2 and auth 1, the message names the 1 because auth sorts first. In arrays a bad element
  // is likewise reported before a short length, as with "a" followed by null. Surplus elements are
  // refused after the twelve known ones have been read, giving length 13.
  const MappingCase cases[] = {
      {"{}", "error: missing field `method`"},
      {R"({"method":"POST","endpoint":"/"})", "error: missing field `auth`"},
      {R"({"Method":"POST","endpoint":"/","auth":"none"})", "error: missing field `method`"},
      {R"({"method":2,"auth":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"headers":null})", "error: invalid type: null, expected a map"},
      {R"({"method":"","endpoint":"","auth":"","textPath":null})",
       "error: invalid type: null, expected a string"},
      {R"({"method":"","endpoint":"","auth":"","fileFields":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"method":"","endpoint":"","auth":"","query":null})",
       "error: invalid type: null, expected a map"},
      {R"({"method":"","endpoint":"","auth":"","headers":{"X-Trace":5}})",
       "error: invalid type: integer `5`, expected a string"},
      {R"({"method":"","endpoint":"","auth":"","fileFields":[null]})",
       "error: invalid type: null, expected struct FileField"},
      {R"({"method":"","endpoint":"","auth":"","fileFields":[{"field":"f"}]})",
       "error: missing field `fileVariable`"},
      {"[]", "error: invalid length 0, expected struct HttpMapping with 12 elements"},
      {R"(["a","b"])", "error: invalid length 2, expected struct HttpMapping with 12 elements"},
      {R"(["a",null])", "error: invalid type: null, expected a string"},
      {R"(["a","b","c",null,null,null])", "error: invalid type: null, expected a map"},
      {R"(["a","b","c",null,null,{},{},null,null,null])",
       "error: invalid type: null, expected a string"},
      {R"(["a","b","c",null,null,{},{},null,"",null,null,[],7])",
       "error: invalid length 13, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct HttpMapping"},
      {"3", "error: invalid type: integer `3`, expected struct HttpMapping"},
      {R"("x\"y")", R"(error: invalid type: string "x\"y", expected struct HttpMapping)"},
  };
  for (const auto& [input, outcome] : cases)
    EXPECT_EQ(http(input), outcome) << input;
}

TEST(ImageMapping, reads_eight_texts_by_key_or_position) {
  // The object case below lists its keys in reverse, so this text also proves that the output
  // order is fixed and does not follow the input.
  constexpr std::string_view written =
      R"({"endpoint":"","auth":"bearer","promptField":"prompt","modelField":"model",)"
      R"("widthField":"w","heightField":"h","responseType":"url","resultPointer":"/data/0/url"})";
  // No field has a default, so seven array elements fail with length 7 and an object lacking just
  // resultPointer is refused. An empty text is accepted as a value, but null is not. Unknown keys
  // are skipped whatever their type, including Endpoint with a capital. Numbers in messages use
  // the writer's spelling, so 1e16 is quoted as 1e+16.
  const MappingCase cases[] = {
      {R"({"resultPointer":"/data/0/url","responseType":"url","heightField":"h","widthField":"w",)"
       R"("modelField":"model","promptField":"prompt","auth":"bearer","endpoint":"",)"
       R"("extra":null,"Endpoint":5})",
       written},
      {R"(["","bearer","prompt","model","w","h","url","/data/0/url"])", written},
      {"{}", "error: missing field `endpoint`"},
      {R"({"endpoint":"","auth":"","promptField":"","modelField":"","widthField":"",)"
       R"("heightField":"","responseType":""})",
       "error: missing field `resultPointer`"},
      {R"({"auth":true,"widthField":1})", "error: invalid type: boolean `true`, expected a string"},
      {R"({"endpoint":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"endpoint":null})", "error: invalid type: null, expected a string"},
      {"[]", "error: invalid length 0, expected struct ImageMapping with 8 elements"},
      {R"(["","","","","","",""])",
       "error: invalid length 7, expected struct ImageMapping with 8 elements"},
      {R"(["","","","","","","","",null])",
       "error: invalid length 9, expected fewer elements in array"},
      {R"(["",null])", "error: invalid type: null, expected a string"},
      {"null", "error: invalid type: null, expected struct ImageMapping"},
      {"3", "error: invalid type: integer `3`, expected struct ImageMapping"},
      {"1e16", "error: invalid type: floating point `1e+16`, expected struct ImageMapping"},
  };
  for (const auto& [input, outcome] : cases)
    EXPECT_EQ(image(input), outcome) << input;
}

} // namespace
} // namespace kavro::ai
