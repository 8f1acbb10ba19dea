/*
 * Turns JSON into booleans, strings, plain values, range-checked integers and enum indexes, either
 * from text through a TextReader or from a Value in memory. Both routes share the range checks and
 * the name lookup, whose failures carry no position; the text route adds one with reader.place,
 * the memory route passes them on as they are. Output is assigned only once a read has succeeded,
 * so a refusal leaves the caller's variable as it was. The ValueSource decides the order of
 * visiting members and whether an empty object may stand for null.
 */
#include "core/json/codec.hpp"

#include <algorithm>

namespace kavro::json {
namespace {

constexpr std::string_view variant_identifier = "variant identifier";

} // namespace

// The pointers refer into `object`, which must stay alive and unchanged while they are used.
std::vector<const Member*> members_in_order(const Value& object, ValueSource source) {
  std::vector<const Member*> members;
  members.reserve(object.size());
  for (const Member& member : object.get_ref<const Value::object_t&>())
    members.push_back(&member);
  if (source == ValueSource::parsed) {
    // Stable, so members with equal keys keep their relative order and a reader that overwrites
    // still ends with the later one: b:1, a:2, a:3 becomes a:2, a:3, b:1.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member* a, const Member* b) { return a->first < b->first; });
  }
  return members;
}

ReadStatus Codec<bool>::read(TextReader& reader, bool& out) {
  auto value = reader.expect_bool(expecting);
  if (!value)
    return refuse(std::move(value.error()));
  out = *value;
  return {};
}

ReadStatus Codec<bool>::read(const Value& value, bool& out, ValueSource) {
  if (!value.is_boolean()) {
    return refuse(messages::invalid_type(messages::found_value(value), expecting));
  }
  out = value.get<bool>();
  return {};
}

ReadStatus Codec<std::string>::read(TextReader& reader, std::string& out) {
  auto text = reader.expect_string(expecting);
  if (!text)
    return refuse(std::move(text.error()));
  out.assign(*text);
  return {};
}

ReadStatus Codec<std::string>::read(const Value& value, std::string& out, ValueSource) {
  if (!value.is_string()) {
    return refuse(messages::invalid_type(messages::found_value(value), expecting));
  }
  out = value.get_ref<const std::string&>();
  return {};
}

ReadStatus Codec<Value>::read(TextReader& reader, Value& out) {
  auto value = reader.read_value();
  if (!value)
    return refuse(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Accepts every kind of value, null included, so this overload never refuses.
ReadStatus Codec<Value>::read(const Value& value, Value& out, ValueSource) {
  out = value;
  return {};
}

ReadResult<std::uint64_t> unsigned_in_range(const Number& number, std::uint64_t max,
                                            std::string_view expecting) {
  if (const auto* value = std::get_if<std::uint64_t>(&number)) {
    if (*value <= max)
      return *value;
    return refuse(messages::invalid_value(messages::found_number(number), expecting));
  }
  // The signed alternative is refused without looking at its value, so non-negative integers must
  // arrive as std::uint64_t. For u8, 256 fails above and -1 fails here, both as invalid values.
  if (std::holds_alternative<std::int64_t>(number)) {
    return refuse(messages::invalid_value(messages::found_number(number), expecting));
  }
  // Only a double is left, and it is refused even when whole: 1.0 is no integer here.
  return refuse(messages::invalid_type(messages::found_number(number), expecting));
}

ReadResult<std::int64_t> signed_in_range(const Number& number, std::int64_t min, std::int64_t max,
                                         std::string_view expecting) {
  if (const auto* value = std::get_if<std::uint64_t>(&number)) {
    // Compared as unsigned, because casting first would turn 18446744073709551615 into -1, which
    // fits an i8. `max` must not be negative, or its own cast would become a huge bound.
    if (*value <= static_cast<std::uint64_t>(max))
      return static_cast<std::int64_t>(*value);
    return refuse(messages::invalid_value(messages::found_number(number), expecting));
  }
  if (const auto* value = std::get_if<std::int64_t>(&number)) {
    if (*value >= min && *value <= max)
      return *value;
    return refuse(messages::invalid_value(messages::found_number(number), expecting));
  }
  return refuse(messages::invalid_type(messages::found_number(number), expecting));
}

ReadResult<Number> number_in(const Value& value, std::string_view expecting) {
  if (auto number = number_of(value))
    return *number;
  return refuse(messages::invalid_type(messages::found_value(value), expecting));
}

// The match is exact, case included. The index becomes the enum's value in Codec<E>, so the order
// of `names` must follow the enumerators.
ReadResult<std::size_t> variant_index(std::string_view name,
                                      std::span<const std::string_view> names) {
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end())
    return refuse(messages::unknown_variant(name, names));
  return static_cast<std::size_t>(found - names.begin());
}

ReadResult<std::size_t> read_unit_variant(TextReader& reader,
                                          std::span<const std::string_view> names) {
  auto next = reader.peek();
  if (!next)
    return refuse(reader.error_at_peek(syntax::eof_while_parsing_value));
  if (*next == '"') {
    auto name = reader.read_string();
    if (!name)
      return refuse(std::move(name.error()));
    auto index = variant_index(*name, names);
    if (!index)
      return refuse(reader.place(std::move(index.error())));
    return index;
  }
  if (*next != '{')
    return refuse(reader.error_at_peek(syntax::expected_value));
  // {"name": null}: the name as the only key, null as its value.
  if (auto entered = reader.enter(); !entered)
    return refuse(std::move(entered.error()));
  auto name = reader.expect_string(variant_identifier);
  if (!name)
    return refuse(std::move(name.error()));
  // Looked up before the value is read, so {"x": 5} with an unknown x is refused for its name, not
  // for the 5.
  auto index = variant_index(*name, names);
  if (!index)
    return refuse(reader.place(std::move(index.error())));
  if (auto colon = reader.read_colon(); !colon)
    return refuse(std::move(colon.error()));
  if (auto unit = reader.expect_null(messages::unit); !unit)
    return refuse(std::move(unit.error()));
  reader.leave();
  auto end = reader.peek();
  if (!end)
    return refuse(reader.error_at_offset(syntax::eof_while_parsing_object));
  // A second member ends here too: after {"a": null the next byte would be a comma.
  if (*end != '}')
    return refuse(reader.error_at_offset(syntax::expected_value));
  // peek leaves the brace unread, so it is consumed here before the caller reads on.
  reader.skip_byte();
  return index;
}

ReadResult<std::size_t>
read_unit_variant(const Value& value, std::span<const std::string_view> names, ValueSource source) {
  if (value.is_string())
    return variant_index(value.get_ref<const std::string&>(), names);
  if (!value.is_object()) {
    return refuse(messages::invalid_type(messages::found_value(value), messages::string_or_map));
  }
  // Refuses the empty object as well as several members, which also makes begin() below valid.
  if (value.size() != 1) {
    return refuse(messages::invalid_value(messages::found_map, messages::map_with_a_single_key));
  }
  const auto& [name, unit] = *value.get_ref<const Value::object_t&>().begin();
  auto index = variant_index(name, names);
  if (!index)
    return index;
  // With a known name a, {"a": {}} passes for a held value but fails for a parsed one as a map
  // where a unit was expected.
  bool empty_object = unit.is_object() && unit.empty();
  if (unit.is_null() || (source == ValueSource::held && empty_object))
    return index;
  return refuse(messages::invalid_type(messages::found_value(unit), messages::unit));
}

} // namespace kavro::json
