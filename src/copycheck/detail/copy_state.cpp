#include "copycheck/detail/copy_state.hpp"

#include "core/text/utf8.hpp"

namespace kavro::copycheck {

std::string write_copy_state_pretty(const CopyState& state) {
  return json::write_record(state, json::WriteOptions{.layout = json::Layout::pretty});
}

std::string write_copy_state_compact(const CopyState& state) {
  return json::write_record(state);
}

Result<CopyState> read_copy_state(std::string_view text) {
  // The record reader passes over members it does not know without looking at their strings;
  // the whole file must still be text.
  if (!text::is_valid_utf8(text))
    return fail("invalid UTF-8");
  return json::read_record<CopyState>(text);
}

} // namespace kavro::copycheck
