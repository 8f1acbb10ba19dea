#pragma once

// The three small languages of declarative provider requests: JSON templates whose strings may
// hold "${NAME}" placeholders (expanded inside the parsed value, never as text, so a variable
// cannot change the structure), mapping paths into replies (a JSON Pointer, or a JSONPath of
// fixed names and indexes only), and dotted field paths into a request body. Every input is
// bounded; the failures are plain texts.

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <map>
#include <string>
#include <string_view>

namespace kavro::ai {

using TemplateVariables = std::map<std::string, json::Value, std::less<>>;

inline constexpr std::size_t kMaxTemplateBytes = 256000;
inline constexpr std::size_t kMaxTemplateDepth = 32;
inline constexpr std::size_t kMaxTemplateStringBytes = 64000;
inline constexpr std::size_t kMaxExpandedStringBytes = 256000;
inline constexpr std::size_t kMaxMappingPathBytes = 512;
inline constexpr std::size_t kMaxJsonPathSteps = 32;

inline constexpr std::string_view kTemplateTooLarge = "模板超过限制";
inline constexpr std::string_view kTemplateTooDeep = "模板层级超过限制";
inline constexpr std::string_view kTemplateStringTooLong = "模板文本过长";
inline constexpr std::string_view kTemplateExpansionTooLarge = "模板展开超过限制";
inline constexpr std::string_view kTemplateReservedKey = "模板包含保留字段";
inline constexpr std::string_view kTemplateUnclosed = "模板变量未闭合";
inline constexpr std::string_view kTemplateNamedOnly = "模板仅支持命名变量";
inline constexpr std::string_view kTemplateUnknownVariable = "模板引用未提供变量";
inline constexpr std::string_view kTemplateWholeFieldOnly = "对象变量必须占据整个字段";

inline constexpr std::string_view kPathTooLong = "JSONPath超过长度限制";
inline constexpr std::string_view kPathTooDeep = "JSONPath层级超过限制";
inline constexpr std::string_view kPathBadField = "JSONPath字段无效";
inline constexpr std::string_view kPathBadQuotedField = "JSONPath引号字段无效";
inline constexpr std::string_view kPathUnclosedQuote = "JSONPath引号未闭合";
inline constexpr std::string_view kPathUnclosedBracket = "JSONPath括号未闭合";
inline constexpr std::string_view kPathFixedStepsOnly = "JSONPath仅允许固定字段或数组索引";
inline constexpr std::string_view kPathNoExpressions = "JSONPath不允许表达式、递归或函数";
inline constexpr std::string_view kPathUnknownForm = "映射需使用JSON Pointer或安全JSONPath";

inline constexpr std::string_view kFieldMappingConflict = "请求字段映射冲突";

// The template expanded with the variables, after checking its compact size.
Result<json::Value> expand_request_template(const json::Value& request_template,
                                            const TemplateVariables& variables);
// One value at a depth below the root (the root is 0). Object members come out in ascending
// byte order of their keys.
Result<json::Value> expand_template_value(const json::Value& value,
                                          const TemplateVariables& variables, std::size_t depth);

// The value a path finds (pointing into `value`), nullptr when the path is valid but leads
// nowhere, or the path's syntax error; a path is checked in full even against null.
Result<const json::Value*> resolve_mapping_path(const json::Value& value, std::string_view path);

// The JSON string the path finds, copied; `missing` when it finds nothing or a value of another
// kind, the path's own error for a path that cannot be read.
Result<std::string> string_at_mapping_path(const json::Value& value, std::string_view path,
                                           std::string_view missing);

// Places `field` at the dotted path, creating objects on the way; a member on the way that is
// not an object is a conflict and is never replaced.
Status set_mapped_field(json::Value& body, std::string_view path, json::Value field);

} // namespace kavro::ai
