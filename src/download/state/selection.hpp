#pragma once

// The checked recipe of one downloadable format, as the resolve offers it and as a job keeps it
// in the download state file: the stored form is a file format, so the readers accept the same
// object and array forms as every other record of that file.

#include "core/json/record.hpp"
#include "core/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::download {

using HeaderMap = std::map<std::string, std::string>;

struct Fragment {
  std::string url;
  // An HTTP "Range" value ("bytes=first-last") exactly as the extractor wrote it; none for the
  // whole resource.
  std::optional<std::string> range;

  static constexpr auto json_record =
      json::record("struct Fragment", json::field("url", &Fragment::url),
                   json::field("range", &Fragment::range));

  friend bool operator==(const Fragment&, const Fragment&) = default;
};

struct Selection {
  std::string url;
  std::optional<std::string> audioUrl;
  HeaderMap headers;
  HeaderMap audioHeaders;
  std::string canonicalUrl;
  std::string quality;
  std::optional<std::string> thumbnail;
  std::vector<Fragment> fragments;
  std::vector<Fragment> audioFragments;

  static constexpr auto json_record = json::record(
      "struct Selection", json::field("url", &Selection::url),
      json::field("audioUrl", &Selection::audioUrl), json::field("headers", &Selection::headers),
      json::field("audioHeaders", &Selection::audioHeaders),
      json::field("canonicalUrl", &Selection::canonicalUrl),
      json::field("quality", &Selection::quality), json::field("thumbnail", &Selection::thumbnail),
      json::optional_field("fragments", &Selection::fragments),
      json::optional_field("audioFragments", &Selection::audioFragments));

  friend bool operator==(const Selection&, const Selection&) = default;
};

Result<Selection> read_selection_from_text(std::string_view text);
// The literal null is no selection; anything else is read as one.
Result<std::optional<Selection>> read_optional_selection_from_text(std::string_view text);
Result<Fragment> read_fragment_from_text(std::string_view text);

std::string write_selection_compact(const Selection& selection);
std::string write_selection_pretty(const Selection& selection);
std::string write_fragment_compact(const Fragment& fragment);
std::string write_fragment_pretty(const Fragment& fragment);

} // namespace kavro::download
