#pragma once

// Paths in records: read and written as the string they are, its text kept whole; only
// PathText::path() turns it into a path (core/fs/path_from_text.hpp).

#include "core/fs/path_from_text.hpp"
#include "core/json/codec.hpp"

namespace kavro::json {

template <> struct Codec<fs::PathText> {
  static ReadStatus read(TextReader& reader, fs::PathText& out);
  static ReadStatus read(const Value& value, fs::PathText& out, ValueSource source);
  static void write(Writer& writer, const fs::PathText& value) { writer.string(value.text()); }
};

} // namespace kavro::json
