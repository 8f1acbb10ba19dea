/*
 * Reads a path text through the string codec, from JSON text or a held value, and wraps the string
 * only after that read succeeds, so a refused read leaves `out` unchanged.
 */
#include "core/json/path_text_codec.hpp"

#include <string>
#include <utility>

namespace kavro::json {

ReadStatus Codec<fs::PathText>::read(TextReader& reader, fs::PathText& out) {
  std::string text;
  if (auto read = Codec<std::string>::read(reader, text); !read)
    return read;
  out = fs::PathText(std::move(text));
  return {};
}

ReadStatus Codec<fs::PathText>::read(const Value& value, fs::PathText& out, ValueSource source) {
  std::string text;
  if (auto read = Codec<std::string>::read(value, text, source); !read)
    return read;
  out = fs::PathText(std::move(text));
  return {};
}

} // namespace kavro::json
