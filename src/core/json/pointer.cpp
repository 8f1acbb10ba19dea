/*
 * Walks a JSON value along a pointer text: the text is cut at its slashes, each token is unescaped
 * and then handed to the single-step lookup. Results point into the value passed in, so they live
 * no longer than it does.
 */
#include "core/json/pointer.hpp"

#include "core/text/decimal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavro::json {
namespace {

// Digits only: the decimal reader's leading "+" is no index.
std::optional<std::uint64_t> array_index(std::string_view text) {
  if (text.starts_with('+'))
    return std::nullopt;
  return text::parse_decimal_u64(text);
}

// One pass from left to right, so "~01" becomes "~1" and is not unescaped again to "/". A "~"
// before anything else is kept as it is.
std::string unescaped(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

} // namespace

const Value* find_step(const Value* value, std::string_view name) {
  if (value == nullptr)
    return nullptr;
  if (value->is_object())
    return find_member(*value, name);
  if (value->is_array()) {
    const auto index = array_index(name);
    return index && *index < value->size() ? &(*value)[*index] : nullptr;
  }
  return nullptr;
}

const Value* find_pointer(const Value& value, std::string_view pointer) {
  if (!pointer.empty() && pointer.front() != '/')
    return nullptr;
  const Value* current = &value;
  std::size_t position = 0;
  while (current != nullptr && position < pointer.size()) {
    // `position` rests on the slash before the token: for "/a/b" `next` is 2, then 4, where the
    // missing slash is cut to the size.
    const std::size_t next = std::min(pointer.find('/', position + 1), pointer.size());
    const std::string token = unescaped(pointer.substr(position + 1, next - position - 1));
    // Checked here because find_step accepts leading zeros: "0" passes, "01" does not.
    if (current->is_array() && token.size() > 1 && token.front() == '0')
      return nullptr;
    current = find_step(current, token);
    position = next;
  }
  return current;
}

const std::string* find_string(const Value& value, std::string_view pointer) {
  const Value* found = find_pointer(value, pointer);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

} // namespace kavro::json
