/*
 * Reads and writes selections and fragments as JSON, using the record descriptions in their
 * structs. Each type has a compact and an indented form that differ only in layout.
 */
#include "download/state/selection.hpp"

#include "core/json/writer.hpp"

namespace kavro::download {
namespace {

constexpr json::WriteOptions kPretty{.layout = json::Layout::pretty};

} // namespace

Result<Selection> read_selection_from_text(std::string_view text) {
  return json::read_record<Selection>(text);
}

// Runs the codec by hand because the outer type is an optional, not a record, so reader errors
// must be converted here.
Result<std::optional<Selection>> read_optional_selection_from_text(std::string_view text) {
  json::TextReader reader{text};
  std::optional<Selection> out;
  if (auto read = json::Codec<std::optional<Selection>>::read(reader, out); !read)
    return fail(read.error().to_error());
  // Text left over after the value makes the read fail.
  if (auto end = reader.finish(); !end)
    return fail(end.error().to_error());
  return out;
}

Result<Fragment> read_fragment_from_text(std::string_view text) {
  return json::read_record<Fragment>(text);
}

std::string write_selection_compact(const Selection& selection) {
  return json::write_record(selection);
}
std::string write_selection_pretty(const Selection& selection) {
  return json::write_record(selection, kPretty);
}
std::string write_fragment_compact(const Fragment& fragment) {
  return json::write_record(fragment);
}
std::string write_fragment_pretty(const Fragment& fragment) {
  return json::write_record(fragment, kPretty);
}

} // namespace kavro::download
