/*
 * Pins the checks on a user-defined video task mapping: which values pass, where each limit lies
 * and which error comes first when several rules are broken. Each table row edits a fresh valid
 * mapping, which then goes through validate_generic_video_config, and the outcome is compared as
 * text. The numbered groups follow the order of the rules. A second test calls the small header,
 * query and field checks directly.
 */
#include "ai/transport/mapping_checks.hpp"
#include "ai/transport/metadata_checks.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "tests/ai/tasks/rules/video_test_configs.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

using testing::outcome_of;
using testing::valid_task_mapping;

// One row: name is printed when the row fails, change edits a valid mapping in place, and outcome
// is "ok" or the expected error text.
struct MappingCase {
  std::string name;
  std::function<void(GenericVideoConfig&)> change;
  std::string outcome;
};

// The index keeps the names distinct; equal names would collapse in the map and the count would
// fall short. For example, 17 gives x-h0 to x-h16.
std::map<std::string, std::string> numbered(std::size_t count, std::string value) {
  std::map<std::string, std::string> entries;
  for (std::size_t i = 0; i < count; ++i)
    entries["x-h" + std::to_string(i)] = value;
  return entries;
}

// The words are all equal, so these rows test count and length only: words(1, 51) is one word of
// 51 bytes.
std::vector<std::string> words(std::size_t count, std::size_t length = 3) {
  return std::vector<std::string>(count, std::string(length, 'w'));
}

TEST(AiVideoMappingChecks, rules_in_order_with_every_limit) {
  const std::string ok = "ok";
  const std::string paths(kTaskPathNotRelative);
  // A limit is tested from both sides where possible, the last good value beside the first bad
  // one. When adding a row, break a single rule unless the order itself is the point; otherwise an
  // earlier rule may answer for the one meant.
  const MappingCase cases[] = {
      {"valid", [](auto&) {}, ok},
      // 1-3: the result shape.
      {"url upper case", [](auto& c) { c.result_response_type = "URL"; },
       std::string(kTaskResultTypeInvalid)},
      {"base64 without endpoint", [](auto& c) { c.result_response_type = "base64"; }, ok},
      {"result method", [](auto& c) { c.result_method = "get"; },
       std::string(kTaskResultMethodInvalid)},
      {"binary, empty endpoint",
       [](auto& c) {
         // Binary is the strict case: the endpoint can't be left empty, and this is reported as
         // its own error, not as a bad path.
         c.result_response_type = "binary";
         c.result_endpoint = "";
       },
       std::string(kTaskBinaryNeedsEndpoint)},
      {"binary with endpoint",
       [](auto& c) {
         c.result_response_type = "binary";
         c.result_endpoint = "tasks/{id}/file";
       },
       ok},
      // 4: the error pointer's syntax.
      {"error pointer", [](auto& c) { c.error_pointer = "$..x"; }, std::string(kPathBadField)},
      // 5: file bindings, before the paths of rule 13.
      {"nine files, bad path",
       [](auto& c) {
         // Nine bindings are one over the limit, and the full URL would fail as a path. The count
         // error has to win.
         c.file_fields = std::vector<FileField>(9, FileField{"image", "FILE_1"});
         c.submit_endpoint = "https://x.test/";
       },
       std::string(kTaskTooManyFiles)},
      {"eight files",
       [](auto& c) {
         // Eight equal bindings pass, so a repeated field or variable is not refused here.
         c.file_fields = std::vector<FileField>(8, {"f", "FILE_8"});
       },
       ok},
      {"file variable",
       [](auto& c) {
         // FILE_8 is accepted in the row above, FILE_9 is not: the variable's number is limited as
         // well as the number of bindings.
         c.file_fields = {{"image", "FILE_9"}};
       },
       std::string(file_field_invalid)},
      // 6: method and timing.
      {"create GET", [](auto& c) { c.create_method = "GET"; },
       std::string(kTaskMethodOrTimingInvalid)},
      {"create PATCH", [](auto& c) { c.create_method = "PATCH"; }, ok},
      {"poll 0", [](auto& c) { c.poll_interval_seconds = 0; },
       std::string(kTaskMethodOrTimingInvalid)},
      {"poll 121", [](auto& c) { c.poll_interval_seconds = 121; },
       std::string(kTaskMethodOrTimingInvalid)},
      {"poll 1 and 120 bounds",
       [](auto& c) {
         // Both values are the last ones allowed: 121 seconds between polls and a timeout of 29
         // fail in the rows around this one.
         c.poll_interval_seconds = 120;
         c.timeout_seconds = 30;
       },
       ok},
      {"timeout 29", [](auto& c) { c.timeout_seconds = 29; },
       std::string(kTaskMethodOrTimingInvalid)},
      {"timeout 7200", [](auto& c) { c.timeout_seconds = 7200; }, ok},
      {"timeout 7201", [](auto& c) { c.timeout_seconds = 7201; },
       std::string(kTaskMethodOrTimingInvalid)},
      // 7-8: headers; the count before any header is looked at.
      {"17 headers", [](auto& c) { c.headers = numbered(17, "Cookie\n"); },
       std::string(kTaskHeadersTooMany)},
      {"16 headers", [](auto& c) { c.headers = numbered(16, "${API_KEY}"); }, ok},
      {"mixed-case key header",
       [](auto& c) {
         // Header names are compared without regard to case, so this counts as a key header and
         // may carry the placeholder.
         c.headers = {{"X-Api-KEY", "${API_KEY}"}};
       },
       ok},
      {"two blanks after Bearer",
       [](auto& c) {
         // The form around the placeholder is strict; a second blank after Bearer makes the value
         // unsafe.
         c.headers = {{"x-api-key", "Bearer  ${API_KEY}"}};
       },
       std::string(kTaskHeaderUnsafe)},
      {"content type",
       [](auto& c) {
         // This header may hold a literal value, because it carries no key.
         c.headers = {{"Content-Type", "application/json"}};
       },
       ok},
      {"cookie",
       [](auto& c) {
         // The placeholder alone passes under x-api-key, so it is the name that is refused here.
         c.headers = {{"Cookie", "${API_KEY}"}};
       },
       std::string(kTaskHeaderUnsafe)},
      {"Host",
       [](auto& c) {
         c.headers = {{"HoSt", "${API_KEY}"}};
       },
       std::string(kTaskHeaderUnsafe)},
      {"accept 513",
       [](auto& c) {
         // One byte over the limit; the next row shows that 512 still passes.
         c.headers = {{"accept", std::string(513, 'a')}};
       },
       std::string(kTaskHeaderUnsafe)},
      {"accept 512",
       [](auto& c) {
         c.headers = {{"accept", std::string(512, 'a')}};
       },
       ok},
      {"accept line feed",
       [](auto& c) {
         // A literal is allowed in this header, but a line feed in it could start another header
         // line.
         c.headers = {{"accept", "a\nb"}};
       },
       std::string(kTaskHeaderUnsafe)},
      {"literal secret",
       [](auto& c) {
         // A key must come in through the placeholder, so a literal under a name like this is
         // refused however short it is.
         c.headers = {{"x-token", "abc"}};
       },
       std::string(kTaskHeaderUnsafe)},
      {"name with blank",
       [](auto& c) {
         c.headers = {{"x token", "${API_KEY}"}};
       },
       std::string(kTaskHeaderUnsafe)},
      // 9: the key header and prefix.
      {"auth header colon", [](auto& c) { c.auth_header = "x:key"; },
       std::string(kTaskAuthFieldInvalid)},
      {"auth header connection", [](auto& c) { c.auth_header = "Connection"; },
       std::string(kTaskAuthFieldInvalid)},
      {"prefix 41", [](auto& c) { c.auth_prefix = std::string(41, 'p'); },
       std::string(kTaskAuthFieldInvalid)},
      {"prefix 40", [](auto& c) { c.auth_prefix = std::string(40, 'p'); }, ok},
      // 10-11: the query.
      {"query dot",
       [](auto& c) {
         // A dot is refused in a query key, though rule 15 lets field names contain one.
         c.query = {{"a.b", "v"}};
       },
       std::string(kTaskQueryInvalid)},
      {"query key 81",
       [](auto& c) {
         c.query = {{std::string(81, 'k'), "v"}};
       },
       std::string(kTaskQueryInvalid)},
      {"query value 513",
       [](auto& c) {
         c.query = {{"k", std::string(513, 'v')}};
       },
       std::string(kTaskQueryInvalid)},
      {"query 17",
       [](auto& c) {
         // Each pair is well formed by itself, k0 to k16, so their number is what breaks the rule.
         for (int i = 0; i < 17; ++i)
           c.query["k" + std::to_string(i)] = "v";
       },
       std::string(kTaskQueryInvalid)},
      {"query secret",
       [](auto& c) {
         // The key name is harmless; the value is refused because it looks like a credential.
         c.query = {{"k", "sk-0123456789abcdefghij"}};
       },
       std::string(kMetadataLiteralCredential)},
      {"query secret name",
       [](auto& c) {
         // The reverse case: the value is harmless and the name is what gets refused, with a
         // different error.
         c.query = {{"token", "abc"}};
       },
       std::string(kMetadataSecretMember)},
      // 12: templates.
      {"body 64000",
       [](auto& c) {
         // The object written compactly adds 8 bytes around the text, so 63992 + 8 = 64000, the
         // largest size allowed. The next row has one more letter and fails.
         c.body_template = json::Value{{"p", std::string(63992, 'x')}};
       },
       ok},
      {"body 64001",
       [](auto& c) {
         c.body_template = json::Value{{"p", std::string(63993, 'x')}};
       },
       std::string(kTaskTemplateTooLarge)},
      {"cancel body secret",
       [](auto& c) {
         // The cancel and result templates are scanned like the main body, for member names as
         // well as for values.
         c.cancel_body_template = json::Value{{"password", "x"}};
       },
       std::string(kMetadataSecretMember)},
      {"result body secret",
       [](auto& c) {
         c.result_body_template = json::Value{{"k", "sk-0123456789abcdefghij"}};
       },
       std::string(kMetadataLiteralCredential)},
      // 13: task paths.
      {"full URL", [](auto& c) { c.submit_endpoint = "https://evil.test/tasks"; }, paths},
      {"leading slash", [](auto& c) { c.submit_endpoint = "/v1/tasks"; }, ok},
      {"two slashes", [](auto& c) { c.status_endpoint = "//evil.test/{id}"; }, paths},
      {"dots", [](auto& c) { c.status_endpoint = "a/b..c/{id}"; }, paths},
      {"query mark", [](auto& c) { c.cancel_endpoint = "tasks/{id}?x=1"; }, paths},
      {"fragment", [](auto& c) { c.result_endpoint = "tasks#x"; }, paths},
      {"empty submit", [](auto& c) { c.submit_endpoint = ""; }, paths},
      {"path 400", [](auto& c) { c.submit_endpoint = std::string(400, 'p'); }, ok},
      {"path 401", [](auto& c) { c.submit_endpoint = std::string(401, 'p'); }, paths},
      // 14: pointers.
      {"dotted id", [](auto& c) { c.id_pointer = "data.task_id"; },
       std::string(kTaskPointerInvalid)},
      {"jsonpath id", [](auto& c) { c.id_pointer = "$.data.task_id"; }, ok},
      {"pointer 150", [](auto& c) { c.result_pointer = "/" + std::string(149, 'r'); }, ok},
      {"pointer 151", [](auto& c) { c.result_pointer = "/" + std::string(150, 'r'); },
       std::string(kTaskPointerInvalid)},
      {"empty status pointer", [](auto& c) { c.status_pointer = ""; },
       std::string(kTaskPointerInvalid)},
      // 15: field names.
      {"dotted field", [](auto& c) { c.model_field = "input.model"; }, ok},
      {"hyphen field", [](auto& c) { c.model_field = "input-model"; },
       std::string(kTaskFieldNameInvalid)},
      {"field 101", [](auto& c) { c.duration_field = std::string(101, 'd'); },
       std::string(kTaskFieldNameInvalid)},
      {"empty image field", [](auto& c) { c.image_field = ""; },
       std::string(kTaskFieldNameInvalid)},
      // 16: auth style and methods.
      {"Bearer", [](auto& c) { c.auth = "Bearer"; }, std::string(kTaskAuthOrMethodUnsupported)},
      {"cancel GET", [](auto& c) { c.cancel_method = "GET"; },
       std::string(kTaskAuthOrMethodUnsupported)},
      {"status PUT", [](auto& c) { c.status_method = "PUT"; },
       std::string(kTaskAuthOrMethodUnsupported)},
      // 17: vocabularies.
      {"13 words", [](auto& c) { c.queued = words(13); }, std::string(kTaskStatusWordsInvalid)},
      {"12 words of 50 and an empty word",
       [](auto& c) {
         // Eleven words plus the empty one make 12, the largest count allowed. Each word has 50
         // bytes, also the limit, and an empty word is no error, unlike an empty list of failed
         // words.
         c.processing = words(11, 50);
         c.processing.push_back("");
       },
       ok},
      {"51-byte word", [](auto& c) { c.succeeded = words(1, 51); },
       std::string(kTaskStatusWordsInvalid)},
      {"empty failed", [](auto& c) { c.failed.clear(); }, std::string(kTaskStatusWordsInvalid)},
  };
  for (const MappingCase& item : cases) {
    // A new mapping for each row, so that no edit carries over and the rows can be reordered or
    // removed freely.
    GenericVideoConfig config = valid_task_mapping();
    item.change(config);
    EXPECT_EQ(outcome_of(validate_generic_video_config(config)), item.outcome) << item.name;
  }
}

TEST(AiVideoMappingChecks, predicates) {
  // The name is refused whatever its case. An empty name or one with a blank fails too, since
  // neither is a valid header name.
  EXPECT_TRUE(is_unsafe_header_name("Transfer-Encoding"));
  EXPECT_TRUE(is_unsafe_header_name("x key"));
  EXPECT_TRUE(is_unsafe_header_name(""));
  EXPECT_FALSE(is_unsafe_header_name("X-Api-Key"));
  // An empty key is as invalid as one that is too long.
  EXPECT_TRUE(has_invalid_query_param({{"", "v"}}));
  EXPECT_TRUE(has_invalid_query_param({{"k", "a\rb"}}));
  // Key and value are both at their limits, 80 and 512; the table above covers 81 and 513.
  EXPECT_FALSE(has_invalid_query_param({{std::string(80, 'k'), std::string(512, 'v')}}));
  EXPECT_TRUE(has_invalid_field_char("a-b"));
  // Dots, underscores and digits are all accepted in a field name, so a dotted name like this
  // passes where the hyphen above fails.
  EXPECT_FALSE(has_invalid_field_char("input.model_1"));
}

} // namespace
} // namespace kavro::ai
