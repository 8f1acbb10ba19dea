/*
 * Exercises the three operations of a mapping: filling a request template with variables, finding
 * a value in a reply by path, and placing a value into a body by dotted name. The helpers reduce
 * each result to text, so a table row can expect compact JSON or an error message. The bounds on
 * depth, size, path length and steps are checked on both sides.
 */
#include "ai/transport/safe_mapping.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

// A bad test text is reported and replaced by a default Value, which lets the remaining rows run.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string expanded(const json::Value& request_template, const TemplateVariables& variables) {
  const auto result = expand_request_template(request_template, variables);
  return result ? json::write_compact(*result) : result.error().message;
}

// Wraps the number 1 in `depth` arrays, so a depth of 2 gives [[1]].
json::Value nested_arrays(std::size_t depth) {
  json::Value value = 1;
  for (std::size_t i = 0; i < depth; ++i)
    value = json::Value::array({std::move(value)});
  return value;
}

TEST(AiSafeTemplate, expands_placeholders_inside_strings_keeping_variable_types) {
  // QUOTE holds a quotation mark to show that variables are put into parsed strings and escaped
  // when written, so they can't break the JSON around them. NEST holds a placeholder that must
  // come out as plain text, because expanded values are not expanded again.
  const TemplateVariables variables = {
      {"MODEL", "m-1"},     {"N", 2},  {"FLAG", true},     {"OBJ", parsed(R"({"k":[1]})")},
      {"NULLVAR", nullptr}, {"E", ""}, {"QUOTE", "a\",b"}, {"NEST", "${MODEL}"},
  };
  struct Case {
    std::string template_text;
    std::string expected;
  };
  // A placeholder that fills the whole string keeps its type; next to other text it is turned into
  // text. Hence "${N}" gives 2 and "${N}px" gives "2px". Objects and null have no text form and
  // must stand alone. In "${E}${N}" the empty E leaves the number as the only content, and the
  // result is 2, not "2". Reserved words are refused as member names at any depth shown, but
  // allowed as values. Members come out in ascending order.
  const Case cases[] = {
      {R"({"n":"${N}","model":"${MODEL}"})", R"({"model":"m-1","n":2})"},
      {R"(["${N}px","${FLAG}","x${FLAG}"])", R"(["2px",true,"xtrue"])"},
      {R"(["${OBJ}","${NULLVAR}"])", R"([{"k":[1]},null])"},
      {R"(["a ${OBJ}"])", "对象变量必须占据整个字段"},
      {R"(["a ${NULLVAR}"])", "对象变量必须占据整个字段"},
      {R"(["${model}"])", "模板仅支持命名变量"},
      {R"(["${}"])", "模板仅支持命名变量"},
      {R"(["${A B}"])", "模板仅支持命名变量"},
      {R"(["${MODEL"])", "模板变量未闭合"},
      {R"(["${MISSING}"])", "模板引用未提供变量"},
      {R"(["$MODEL {MODEL} $"])", R"(["$MODEL {MODEL} $"])"},
      {R"(["${QUOTE}!"])", R"(["a\",b!"])"},
      {R"(["${E}${N}"])", "[2]"},
      {R"(["${NEST}"])", R"(["${MODEL}"])"},
      {R"({"a":{"b":{"__proto__":1}}})", "模板包含保留字段"},
      {R"({"prototype":"x"})", "模板包含保留字段"},
      {R"({"constructor":2})", "模板包含保留字段"},
      {R"({"v":"constructor"})", R"({"v":"constructor"})"},
      {R"({"z":1,"a":2})", R"({"a":2,"z":1})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expanded(parsed(c.template_text), variables), c.expected) << c.template_text;
  EXPECT_EQ(expanded(parsed(R"(["${N}"])"), {}), "模板引用未提供变量");
}

TEST(AiSafeTemplate, bounds_depth_size_and_strings) {
  EXPECT_EQ(expanded(nested_arrays(32), {}), json::write_compact(nested_arrays(32)));
  EXPECT_EQ(expanded(nested_arrays(33), {}), "模板层级超过限制");
  // The brackets and quotes add 4 bytes to the 64000 letters.
  EXPECT_EQ(expanded(json::Value::array({std::string(64000, 'x')}), {}).size(), 64004u);
  EXPECT_EQ(expanded(json::Value::array({std::string(64001, 'x')}), {}), "模板文本过长");
  // Each string is within its own limit; together with punctuation they make 256013 bytes, which
  // the limit for the whole template refuses.
  EXPECT_EQ(expanded(json::Value::array({std::string(64000, 'x'), std::string(64000, 'y'),
                                         std::string(64000, 'z'), std::string(64000, 'w')}),
                     {}),
            "模板超过限制");
  const TemplateVariables big = {{"BIG", std::string(200000, 'b')}};
  // The template is short, but it would expand to 400000 letters, so the output needs its own
  // limit. One copy plus "x" and 4 bytes of punctuation gives 200005 and passes, which shows the
  // 64000 limit is for template strings, not expanded ones.
  EXPECT_EQ(expanded(json::Value::array({"${BIG}${BIG}"}), big), "模板展开超过限制");
  EXPECT_EQ(expanded(json::Value::array({"${BIG}x"}), big).size(), 200005u);
}

std::string resolved(const json::Value& value, std::string_view path) {
  const auto result = resolve_mapping_path(value, path);
  if (!result)
    return result.error().message;
  // A null pointer means the path is valid but leads nowhere. A found string is printed with its
  // quotes, so it can't be mistaken for this marker.
  return *result == nullptr ? "none" : json::write_compact(**result);
}

TEST(AiMappingPath, pointers_and_safe_json_paths_find_the_same_values) {
  // The member "0" lets the same index step be tried on an object and on an array. The name "a/b"
  // needs pointer escapes: "~1" stands for "/" and "~0" for "~", so "/a~1b/~0" reaches 7.
  const json::Value reply = parsed(
      R"({"choices":[{"message":{"content":"hi"}}],"0":"zero","a/b":{"~":7},"list":["x","y"],"q":{"k k":[5,6]}})");
  struct Case {
    std::string path;
    std::string expected;
  };
  // "/list/01" finds nothing because an array index may not have a leading zero. "$.missing[*]" is
  // an error although "missing" does not exist: the whole path is checked for syntax, not just the
  // part that can be followed.
  const Case cases[] = {
      {"/choices/0/message/content", "\"hi\""},
      {"$.choices[0].message.content", "\"hi\""},
      {"$['q'][\"k k\"][1]", "6"},
      {"$.list.0", "\"x\""},
      {"$[0]", "\"zero\""},
      {"/a~1b/~0", "7"},
      {"/list/01", "none"},
      {"/list/2", "none"},
      {"", "whole"},
      {"$", "whole"},
      {"$.missing.deeper[0]", "none"},
      {"$.missing[*]", "JSONPath仅允许固定字段或数组索引"},
      {"$[*]", "JSONPath仅允许固定字段或数组索引"},
      {"$[-1]", "JSONPath仅允许固定字段或数组索引"},
      {"$[ 0]", "JSONPath仅允许固定字段或数组索引"},
      {"$..a", "JSONPath字段无效"},
      {"$.", "JSONPath字段无效"},
      {"$.a$", "JSONPath不允许表达式、递归或函数"},
      {"$.a?(x)", "JSONPath不允许表达式、递归或函数"},
      {"$['a\\b']", "JSONPath引号字段无效"},
      {"$['a\tb']", "JSONPath引号字段无效"},
      {"$['ab", "JSONPath引号未闭合"},
      {"$['ab'", "JSONPath括号未闭合"},
      {"$[12", "JSONPath括号未闭合"},
      {"$[", "JSONPath括号未闭合"},
      {"choices", "映射需使用JSON Pointer或安全JSONPath"},
  };
  for (const Case& c : cases) {
    // "whole" is a marker for the complete reply, which both the empty pointer and "$" select.
    const std::string expected = c.expected == "whole" ? json::write_compact(reply) : c.expected;
    EXPECT_EQ(resolved(reply, c.path), expected) << c.path;
  }
  EXPECT_EQ(resolved(json::Value(), "$.a[*]"), "JSONPath仅允许固定字段或数组索引");
}

TEST(AiMappingPath, bounds_length_and_steps) {
  // With the slash this path has 512 characters, the longest accepted. Getting "none" rather than
  // an error shows that the path was allowed.
  EXPECT_EQ(resolved(json::Value(), "/" + std::string(511, 'a')), "none");
  EXPECT_EQ(resolved(json::Value(), "/" + std::string(512, 'a')), "JSONPath超过长度限制");
  std::string steps = "$";
  for (int i = 0; i < 32; ++i)
    steps += ".a";
  // 32 steps pass and one more is refused, although the path is far below the length limit.
  EXPECT_EQ(resolved(json::Value(), steps), "none");
  EXPECT_EQ(resolved(json::Value(), steps + ".a"), "JSONPath层级超过限制");
}

TEST(AiMappingField, places_values_creating_objects_and_refuses_conflicts) {
  json::Value body = json::Value::object();
  ASSERT_TRUE(set_mapped_field(body, "input.prompt", "p"));
  EXPECT_EQ(json::write_compact(body), R"({"input":{"prompt":"p"}})");
  // An existing value may be replaced by one of another type; only the members on the way to it
  // must be objects.
  ASSERT_TRUE(set_mapped_field(body, "input.prompt", 3));
  EXPECT_EQ(json::write_compact(body), R"({"input":{"prompt":3}})");

  json::Value conflict = parsed(R"({"input":"text"})");
  EXPECT_EQ(set_mapped_field(conflict, "input.prompt", "p").error().message, kFieldMappingConflict);
  // A refused call leaves the body as it was, so the text under "input" is not replaced by an
  // object.
  EXPECT_EQ(json::write_compact(conflict), R"({"input":"text"})");

  json::Value empty_pieces = json::Value::object();
  // Empty pieces are real member names: "a..b" goes through a member named "", and an empty path
  // sets the member "" of the root.
  ASSERT_TRUE(set_mapped_field(empty_pieces, "a..b", 1));
  ASSERT_TRUE(set_mapped_field(empty_pieces, "", 2));
  EXPECT_EQ(json::write_compact(empty_pieces), R"({"a":{"":{"b":1}},"":2})");
  json::Value array = json::Value::array();
  // The root must be an object already; an array is refused, not converted.
  EXPECT_FALSE(set_mapped_field(array, "x", 1));
}

} // namespace
} // namespace kavro::ai
