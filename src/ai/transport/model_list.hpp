#pragma once

// Reading the model list a provider answers to a discovery request, in the many shapes providers
// use, into the entries the front end offers for new model bindings.

#include "core/json/record.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::size_t kMaxModelListBytes = 2'000'000;
inline constexpr std::size_t kMaxModelListEntries = 5000;
inline constexpr std::string_view kModelListTooLarge = "模型列表超过安全上限";

struct DiscoveredModel {
  std::string model;
  std::optional<std::string> display_name;
  std::vector<std::string> capabilities;
  std::optional<std::string> protocol;

  friend bool operator==(const DiscoveredModel&, const DiscoveredModel&) = default;

  using D = DiscoveredModel;
  static constexpr auto json_record = json::record(
      "struct DiscoveredModel", json::field("model", &D::model),
      json::field("displayName", &D::display_name), json::field("capabilities", &D::capabilities),
      json::field("protocol", &D::protocol));
};

// `content_type` is the reply's printable Content-Type or the empty text.
Result<std::vector<DiscoveredModel>> parse_model_list(std::string_view content_type,
                                                      std::string_view body);

std::string write_discovered_model_compact(const DiscoveredModel& model);

} // namespace kavro::ai
