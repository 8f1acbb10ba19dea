/*
 * Checks the verdicts of validate_http_mapping and expand_text_template. The first test starts
 * each case from the same valid mapping, lets a small function spoil it, and compares the verdict
 * with the one message expected. Some cases break two rules at once, so the table also fixes the
 * order in which rules are tried. The second test expands header and query text against a fixed
 * set of variables and compares either the text or the error message.
 */
#include "ai/transport/detail/mapping_validation.hpp"
#include "ai/transport/policy.hpp"
#include "core/json/reader.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

// The base must pass every rule, since a case relies on its own change being the only cause of an
// error. The "usable" row, which changes nothing, confirms this.
HttpMapping usable_mapping() {
  HttpMapping mapping;
  mapping.method = "POST";
  mapping.endpoint = "/v1/chat";
  mapping.auth = "bearer";
  mapping.text_path = "$.choices[0].text";
  return mapping;
}

// Keys differ by their index, so the map holds exactly `count` entries. The value carries the
// ${API_KEY} reference, which lets 16 headers pass and leaves the count as the reason 17 are
// refused.
std::map<std::string, std::string> numbered_entries(std::size_t count) {
  std::map<std::string, std::string> entries;
  for (std::size_t i = 0; i < count; ++i)
    entries["x-n" + std::to_string(i)] = "${API_KEY}";
  return entries;
}

// The variable wraps after FILE_8: index 7 gives FILE_8 and index 8 gives FILE_1 again. Nine
// fields therefore trip the count rule without using FILE_9, which has its own case and its own
// error.
std::vector<FileField> file_fields(std::size_t count) {
  std::vector<FileField> fields;
  for (std::size_t i = 0; i < count; ++i)
    fields.push_back({"f" + std::to_string(i), "FILE_" + std::to_string(i % 8 + 1)});
  return fields;
}

// A body whose compact text is exactly `bytes` long: {"b":"xxx..."}.
json::Value body_of(std::size_t bytes) {
  // The frame {"b":""} takes 8 bytes, so 64000 needs 63992 letters. `bytes` must be at least 8,
  // because the unsigned subtraction would wrap below that.
  return json::Value::object({{"b", std::string(bytes - 8, 'x')}});
}

struct ValidationCase {
  std::string_view name;
  std::function<void(HttpMapping&)> change;
  std::string_view outcome;
};

// Limits are tested in pairs, the last accepted size and the first refused one, so moving a bound
// by one breaks a row. Reordering the checks in the validator breaks the rows that carry two
// faults.
TEST(AiHttpMappingValidation, first_broken_rule_decides_in_rule_order) {
  constexpr std::string_view ok = "ok";
  const ValidationCase cases[] = {
      {"usable", [](HttpMapping&) {}, ok},
      {"lower-case method", [](HttpMapping& m) { m.method = "post"; }, kMappingMethodOrAuthInvalid},
      {"DELETE", [](HttpMapping& m) { m.method = "DELETE"; }, kMappingMethodOrAuthInvalid},
      {"Bearer", [](HttpMapping& m) { m.auth = "Bearer"; }, kMappingMethodOrAuthInvalid},
      {"method before endpoint",
       [](HttpMapping& m) {
         // Both values are refused when they stand alone; the expected method error shows that the
         // method is judged first.
         m.method = "get";
         m.endpoint = "https://elsewhere.test/x";
       },
       kMappingMethodOrAuthInvalid},
      {"absolute endpoint", [](HttpMapping& m) { m.endpoint = "https://elsewhere.test/x"; },
       kEndpointNotRelative},
      {"dot segment", [](HttpMapping& m) { m.endpoint = "/v1/../admin"; }, kEndpointUnsafeSegment},
      {"8 file fields", [](HttpMapping& m) { m.file_fields = file_fields(8); }, ok},
      {"9 file fields", [](HttpMapping& m) { m.file_fields = file_fields(9); },
       kMappingMultipartInvalid},
      {"file field with GET",
       [](HttpMapping& m) {
         // One field is within the count limit, so the refusal comes from combining a file field
         // with GET.
         m.method = "GET";
         m.file_fields = file_fields(1);
       },
       kMappingMultipartInvalid},
      {"bad file variable",
       [](HttpMapping& m) {
         m.file_fields = {{"f", "FILE_9"}};
       },
       file_field_invalid},
      {"file fields before entries",
       [](HttpMapping& m) {
         // FILE_1 is accepted elsewhere in the table, so the hyphen in the field name is the
         // fault. The 17 headers would fail too, but the file field is reported first.
         m.file_fields = {{"f-1", "FILE_1"}};
         m.headers = numbered_entries(17);
       },
       file_field_invalid},
      {"16 headers and 16 query",
       [](HttpMapping& m) {
         // The limit of 16 applies to headers and query separately; 32 entries in total still
         // pass.
         m.headers = numbered_entries(16);
         m.query = numbered_entries(16);
       },
       ok},
      {"17 headers", [](HttpMapping& m) { m.headers = numbered_entries(17); },
       kMappingTooManyEntries},
      {"17 query", [](HttpMapping& m) { m.query = numbered_entries(17); }, kMappingTooManyEntries},
      {"Content-Length",
       [](HttpMapping& m) {
         // The value lacks the key reference as well, yet the name decides, so the forbidden-name
         // rule comes before the credential rule.
         m.headers = {{"Content-Length", "1"}};
       },
       kMappingUnsafeHeader},
      {"TRANSFER-ENCODING",
       [](HttpMapping& m) {
         // Carrying ${API_KEY} does not rescue a forbidden name, and upper case does not hide it.
         m.headers = {{"TRANSFER-ENCODING", "${API_KEY}"}};
       },
       kMappingUnsafeHeader},
      {"malformed name",
       [](HttpMapping& m) {
         m.headers = {{"x api", "${API_KEY}"}};
       },
       kMappingUnsafeHeader},
      {"line feed in accept",
       [](HttpMapping& m) {
         m.headers = {{"Accept", "a\nb"}};
       },
       kMappingUnsafeHeader},
      {"accept of 1024 bytes",
       [](HttpMapping& m) {
         // Accept may hold literal text without the key reference, up to 1024 bytes.
         m.headers = {{"Accept", std::string(1024, 'a')}};
       },
       ok},
      {"accept of 1025 bytes",
       [](HttpMapping& m) {
         m.headers = {{"Accept", std::string(1025, 'a')}};
       },
       kMappingUnsafeHeader},
      {"accept-encoding is not free",
       [](HttpMapping& m) {
         // The exemption for Accept covers that exact name, not names that begin with it.
         m.headers = {{"accept-encoding", "gzip"}};
       },
       kMappingHeaderNeedsCredential},
      {"Authorization with the reference",
       [](HttpMapping& m) {
         m.headers = {{"Authorization", "Bearer ${API_KEY}"}};
       },
       ok},
      {"Authorization with a literal key",
       [](HttpMapping& m) {
         m.headers = {{"Authorization", "Bearer sk-live-123"}};
       },
       kMappingHeaderNeedsCredential},
      {"authHeader of 80 bytes", [](HttpMapping& m) { m.auth_header = std::string(80, 'k'); }, ok},
      {"authHeader of 81 bytes", [](HttpMapping& m) { m.auth_header = std::string(81, 'k'); },
       kMappingAuthHeaderInvalid},
      {"empty authHeader", [](HttpMapping& m) { m.auth_header = ""; }, kMappingAuthHeaderInvalid},
      {"authHeader Cookie", [](HttpMapping& m) { m.auth_header = "CooKie"; },
       kMappingAuthHeaderInvalid},
      {"authHeader with line feed", [](HttpMapping& m) { m.auth_header = "x\n"; },
       kMappingAuthHeaderInvalid},
      {"headers before authHeader",
       [](HttpMapping& m) {
         // An empty auth_header is refused alone, but the `host` header is reported first.
         m.auth_header = "";
         m.headers = {{"host", "h"}};
       },
       kMappingUnsafeHeader},
      {"empty authPrefix", [](HttpMapping& m) { m.auth_prefix = ""; }, ok},
      {"authPrefix of 40 bytes", [](HttpMapping& m) { m.auth_prefix = std::string(40, 'p'); }, ok},
      {"authPrefix of 41 bytes", [](HttpMapping& m) { m.auth_prefix = std::string(41, 'p'); },
       kMappingAuthPrefixInvalid},
      {"authPrefix with CR", [](HttpMapping& m) { m.auth_prefix = "Key\r"; },
       kMappingAuthPrefixInvalid},
      {"response type Text", [](HttpMapping& m) { m.response_type = "Text"; },
       kMappingResponseTypeInvalid},
      {"absent response type checks textPath", [](HttpMapping& m) { m.text_path = "$..x"; },
       kPathBadField},
      {"binary leaves textPath alone",
       [](HttpMapping& m) {
         // A binary reply has its text path left unchecked, so the same path that fails in the row
         // above passes here. The error path is still checked.
         m.response_type = "binary";
         m.text_path = "$..x";
       },
       ok},
      {"binary still checks errorPath",
       [](HttpMapping& m) {
         m.response_type = "binary";
         m.error_path = "$..x";
       },
       kPathBadField},
      {"empty textPath", [](HttpMapping& m) { m.text_path = ""; }, ok},
      {"body of 64000 bytes", [](HttpMapping& m) { m.body = body_of(64000); }, ok},
      {"body of 64001 bytes", [](HttpMapping& m) { m.body = body_of(64001); },
       kMappingBodyTooLarge},
      {"errorPath before body",
       [](HttpMapping& m) {
         m.error_path = "$..x";
         m.body = body_of(64001);
       },
       kPathBadField},
  };
  for (const auto& [name, change, outcome] : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    HttpMapping mapping = usable_mapping();
    change(mapping);
    auto verdict = validate_http_mapping(mapping);
    EXPECT_EQ(verdict ? std::string(ok) : verdict.error().message, outcome) << name;
  }
  // Checks the helper itself: if body_of were off by one, the two body-size rows would no longer
  // test the bound they name.
  EXPECT_EQ(json::write_compact(body_of(64000)).size(), 64000u);
}

TEST(AiHttpMappingValidation, header_and_query_templates_must_give_text) {
  // N is a number on purpose. "${N}" alone keeps the numeric type and is refused as not text,
  // while "n=${N}" merges it into a string and gives "n=2".
  const TemplateVariables variables = {
      {"MODEL", "m-1"}, {"PROMPT", "p"}, {"SYSTEM", "s"}, {"API_KEY", "k"}, {"N", 2}};
  const std::pair<std::string_view, std::string> cases[] = {
      {"Bearer ${API_KEY}", "Bearer k"},
      {"${MODEL}", "m-1"},
      {"plain", "plain"},
      {"${N}", std::string(kMappingTemplateNotText)},
      {"n=${N}", "n=2"},
      {"${MISSING}", std::string(kTemplateUnknownVariable)},
  };
  for (const auto& [text, outcome] : cases) {
    auto expanded = expand_text_template(text, variables);
    EXPECT_EQ(expanded ? *expanded : expanded.error().message, outcome) << text;
  }
}

} // namespace
} // namespace kavro::ai
