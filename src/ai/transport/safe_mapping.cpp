/*
 * Expands request templates, reads values out of replies by path and writes fields into request
 * bodies. Templates are walked recursively, with strings going through expand_text, so
 * placeholders are replaced after the JSON has been parsed. Reply paths are split into steps first
 * and then followed from the root, which separates a syntax error from a path that finds nothing.
 * Failures come back as results, and no state is kept between calls.
 */
#include "ai/transport/safe_mapping.hpp"

#include "core/json/pointer.hpp"
#include "core/json/writer.hpp"

#include <algorithm>
#include <vector>

namespace kavro::ai {
namespace {

constexpr std::string_view kReservedKeys[] = {"__proto__", "prototype", "constructor"};

bool is_variable_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_path_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Copies literal text and placeholder values to `output` from left to right. `rest` moves through
// the template alone, so a variable whose text contains "${X}" is inserted as it is and not
// expanded again.
Result<json::Value> expand_text(const std::string& text, const TemplateVariables& variables) {
  if (text.size() > kMaxTemplateStringBytes)
    return fail(kTemplateStringTooLong);
  std::string output;
  std::string_view rest = text;
  while (true) {
    const std::size_t open = rest.find("${");
    if (open == std::string_view::npos) {
      output += rest;
      return json::Value(std::move(output));
    }
    const bool nothing_before = output.empty() && open == 0;
    output += rest.substr(0, open);
    const std::size_t close = rest.find('}', open + 2);
    if (close == std::string_view::npos)
      return fail(kTemplateUnclosed);
    // In "${AB}" `open` is 0 and `close` is 4, so the name is the 4 - 0 - 2 = 2 characters from
    // position 2.
    const std::string_view name = rest.substr(open + 2, close - open - 2);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_variable_name_char))
      return fail(kTemplateNamedOnly);
    const auto variable = variables.find(name);
    if (variable == variables.end())
      return fail(kTemplateUnknownVariable);
    const json::Value& value = variable->second;
    // A placeholder that fills the whole string keeps its JSON kind: with N the number 3, "${N}"
    // gives the number 3, while "n=${N}" gives the text "n=3".
    if (nothing_before && close + 1 == rest.size())
      return value;
    if (value.is_string()) {
      output += value.get_ref<const std::string&>();
    } else if (value.is_boolean()) {
      output += value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      output += json::write_compact(value);
    } else {
      // Objects, arrays and null have no text form here, so they are refused inside a longer
      // string.
      return fail(kTemplateWholeFieldOnly);
    }
    rest.remove_prefix(close + 1);
    if (output.size() > kMaxExpandedStringBytes)
      return fail(kTemplateExpansionTooLarge);
  }
}

// One parsed JSONPath step: its text names a member, or on an array gives an index.
struct PathStep {
  std::string text;
};

// Starts behind the "$", which the caller has already checked. "$.data[0]['url']" gives the steps
// "data", "0" and "url"; "$" alone gives none and so means the whole value.
Result<std::vector<PathStep>> parse_json_path(std::string_view path) {
  std::vector<PathStep> steps;
  std::size_t i = 1;
  while (i < path.size()) {
    if (steps.size() == kMaxJsonPathSteps)
      return fail(kPathTooDeep);
    const char c = path[i];
    if (c == '.') {
      std::size_t end = i + 1;
      while (end < path.size() && is_path_name_char(path[end]))
        ++end;
      // A dot without a name ends here, which is how the recursive ".." and the wildcard ".*" are
      // refused.
      if (end == i + 1)
        return fail(kPathBadField);
      steps.push_back({std::string(path.substr(i + 1, end - i - 1))});
      i = end;
    } else if (c == '[') {
      if (i + 1 >= path.size())
        return fail(kPathUnclosedBracket);
      const char next = path[i + 1];
      if (next == '"' || next == '\'') {
        const std::size_t close = path.find(next, i + 2);
        // Without a closing quote the name runs to the end of the path, so a backslash or control
        // character in it is reported before the missing quote. There are no escapes: the first
        // quote of the same kind closes the name.
        const std::string_view name =
            path.substr(i + 2, (close == std::string_view::npos ? path.size() : close) - i - 2);
        if (std::any_of(name.begin(), name.end(), [](char ch) {
              return ch == '\\' || static_cast<unsigned char>(ch) < 0x20;
            }))
          return fail(kPathBadQuotedField);
        if (close == std::string_view::npos)
          return fail(kPathUnclosedQuote);
        if (close + 1 >= path.size() || path[close + 1] != ']')
          return fail(kPathUnclosedBracket);
        steps.push_back({std::string(name)});
        i = close + 2;
      } else if (is_digit(next)) {
        // The index stays text, so a long run of digits cannot overflow at this point.
        std::size_t end = i + 1;
        while (end < path.size() && is_digit(path[end]))
          ++end;
        if (end >= path.size() || path[end] != ']')
          return fail(kPathUnclosedBracket);
        steps.push_back({std::string(path.substr(i + 1, end - i - 1))});
        i = end + 1;
      } else {
        return fail(kPathFixedStepsOnly);
      }
    } else {
      return fail(kPathNoExpressions);
    }
  }
  return steps;
}

} // namespace

Result<json::Value> expand_request_template(const json::Value& request_template,
                                            const TemplateVariables& variables) {
  // Measured once for the whole template, because the recursive function below limits depth and
  // string length but not total size.
  if (json::write_compact(request_template).size() > kMaxTemplateBytes)
    return fail(kTemplateTooLarge);
  return expand_template_value(request_template, variables, 0);
}

Result<json::Value> expand_template_value(const json::Value& value,
                                          const TemplateVariables& variables, std::size_t depth) {
  // The root is 0, so a value at depth 32 is still expanded and one at 33 fails.
  if (depth > kMaxTemplateDepth)
    return fail(kTemplateTooDeep);
  if (value.is_array()) {
    json::Value expanded = json::Value::array();
    for (const json::Value& element : value) {
      auto item = expand_template_value(element, variables, depth + 1);
      if (!item)
        return item;
      expanded.push_back(std::move(*item));
    }
    return expanded;
  }
  if (value.is_object()) {
    // Pointers to the keys avoid copying them and stay valid because `value` is not changed here.
    // Sorting also settles which error is returned when several members are bad: the one whose key
    // comes first.
    std::vector<const std::string*> keys;
    for (const auto& member : value.items())
      keys.push_back(&member.key());
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
    json::Value expanded = json::Value::object();
    for (const std::string* key : keys) {
      // Keys are checked and copied as they stand; placeholders are expanded in values, not in
      // member names.
      if (std::find(std::begin(kReservedKeys), std::end(kReservedKeys), *key) !=
          std::end(kReservedKeys)) {
        return fail(kTemplateReservedKey);
      }
      auto member = expand_template_value(value.at(*key), variables, depth + 1);
      if (!member)
        return member;
      expanded[*key] = std::move(*member);
    }
    return expanded;
  }
  if (value.is_string())
    return expand_text(value.get_ref<const std::string&>(), variables);
  return value;
}

Result<const json::Value*> resolve_mapping_path(const json::Value& value, std::string_view path) {
  if (path.size() > kMaxMappingPathBytes)
    return fail(kPathTooLong);
  // The empty test comes first because front() needs at least one character.
  if (path.empty() || path.front() == '/')
    return json::find_pointer(value, path);
  if (path.front() != '$')
    return fail(kPathUnknownForm);
  auto steps = parse_json_path(path);
  if (!steps)
    return std::unexpected(std::move(steps.error()));
  const json::Value* current = &value;
  for (const PathStep& step : *steps)
    current = json::find_step(current, step.text);
  return current;
}

// For "input.prompt" on an empty object, "input" is created and "prompt" set inside it. An
// existing last member is overwritten whatever its kind. A conflict leaves the body unchanged:
// below a newly created object there are only new objects, so none can follow a creation.
Status set_mapped_field(json::Value& body, std::string_view path, json::Value field) {
  json::Value* current = &body;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const bool last = dot == std::string_view::npos;
    const std::string name(path.substr(start, last ? std::string_view::npos : dot - start));
    if (!current->is_object())
      return fail(kFieldMappingConflict);
    if (last) {
      (*current)[name] = std::move(field);
      return {};
    }
    if (current->find(name) == current->end())
      (*current)[name] = json::Value::object();
    current = &(*current)[name];
    start = dot + 1;
  }
}

Result<std::string> string_at_mapping_path(const json::Value& value, std::string_view path,
                                           std::string_view missing) {
  auto found = resolve_mapping_path(value, path);
  if (!found)
    return std::unexpected(std::move(found.error()));
  // Nothing found is a null pointer inside a successful result, so it is tested before the value
  // is read.
  if (*found == nullptr || !(*found)->is_string())
    return fail(missing);
  return (*found)->get<std::string>();
}

} // namespace kavro::ai
