#pragma once

// UUIDs in records: read from a string in any of the forms Uuid::parse takes, written as the
// 36-character lower-case hyphenated text.

#include "core/json/codec.hpp"
#include "core/uuid.hpp"

#include <string_view>

namespace kavro::json {

template <> struct Codec<Uuid> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  static ReadStatus read(TextReader& reader, Uuid& out);
  static ReadStatus read(const Value& value, Uuid& out, ValueSource source);
  static void write(Writer& writer, const Uuid& value);
};

} // namespace kavro::json
