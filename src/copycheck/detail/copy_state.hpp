#pragma once

// The copy-check tool's whole history, the value of the history file and of the load and save
// commands. The documents belong to the front end: they are kept as read and never examined.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::copycheck {

inline constexpr std::size_t kMaxDocuments = 100;
// Of the whole state written as compact JSON.
inline constexpr std::size_t kMaxCompactBytes = 8'000'000;

struct CopyState {
  bool historyEnabled = false;
  std::vector<json::Value> documents;

  static constexpr auto json_record =
      json::record("struct CopyState", json::field("historyEnabled", &CopyState::historyEnabled),
                   json::optional_field("documents", &CopyState::documents));

  friend bool operator==(const CopyState&, const CopyState&) = default;
};

// The file's form: two-space indentation, `historyEnabled` first, no final line break.
std::string write_copy_state_pretty(const CopyState& state);

// The state as compact JSON, the form its size limit is measured in.
std::string write_copy_state_compact(const CopyState& state);

// One CopyState in UTF-8 text, followed by nothing but white space; the reader's own message on
// failure.
Result<CopyState> read_copy_state(std::string_view text);

} // namespace kavro::copycheck
