/*
 * Both read overloads send their text through one parser, so they take the same forms and word a
 * parse failure alike; only the text reader passes that failure through its place call. The
 * caller's value is assigned after a successful parse and stays untouched otherwise.
 */
#include "core/json/uuid_codec.hpp"

#include <string>
#include <utility>

namespace kavro::json {
namespace {

ReadResult<Uuid> parse_uuid(std::string_view text) {
  auto parsed = Uuid::parse(text);
  if (!parsed)
    return refuse("UUID parsing failed: " + parsed.error().message);
  return *parsed;
}

} // namespace

ReadStatus Codec<Uuid>::read(TextReader& reader, Uuid& out) {
  auto text = reader.expect_string(expecting);
  if (!text)
    return refuse(std::move(text.error()));
  auto parsed = parse_uuid(*text);
  if (!parsed)
    return refuse(reader.place(std::move(parsed.error())));
  out = *parsed;
  return {};
}

ReadStatus Codec<Uuid>::read(const Value& value, Uuid& out, ValueSource) {
  // Checked first because get_ref throws when the value holds another type.
  if (!value.is_string())
    return refuse(messages::invalid_type(messages::found_value(value), expecting));
  auto parsed = parse_uuid(value.get_ref<const std::string&>());
  if (!parsed)
    return refuse(std::move(parsed.error()));
  out = *parsed;
  return {};
}

void Codec<Uuid>::write(Writer& writer, const Uuid& value) {
  writer.string(value.to_string());
}

} // namespace kavro::json
