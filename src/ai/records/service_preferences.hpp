#pragma once

// The AI service preferences of the installation (config/ai-service-preferences.json): the
// default connection per capability, the last recorded outcome per connection and capability,
// and the front end's routing value, which the core never looks into.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

struct ConnectionState {
  std::string state;
  std::string tested_at;
  std::optional<std::string> health;
  std::optional<std::uint64_t> health_until;

  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;

  using C = ConnectionState;
  static constexpr auto json_record =
      json::record("struct ConnectionState", json::field("state", &C::state),
                   json::field("testedAt", &C::tested_at),
                   json::optional_field("health", &C::health),
                   json::optional_field("healthUntil", &C::health_until))
          .signed_exponents_in_messages();
};

struct ServicePreferences {
  json::Value routing;
  // Capability name to connection id.
  std::map<std::string, std::string> defaults;
  // Connection id to capability name to the last outcome.
  std::map<std::string, std::map<std::string, ConnectionState>> connections;

  friend bool operator==(const ServicePreferences&, const ServicePreferences&) = default;

  using S = ServicePreferences;
  static constexpr auto json_record =
      json::record("struct ServicePreferences", json::optional_field("routing", &S::routing),
                   json::optional_field("defaults", &S::defaults),
                   json::optional_field("connections", &S::connections))
          .signed_exponents_in_messages();
};

// The file's bytes: one value, white space around it and nothing else.
Result<ServicePreferences> read_service_preferences_from_text(std::string_view text);
Result<ServicePreferences> read_service_preferences_from_json_ref(const json::Value& value);
// Pretty, two blanks a level, no final line feed.
std::string write_service_preferences_pretty(const ServicePreferences& preferences);
std::string write_service_preferences_compact(const ServicePreferences& preferences);

} // namespace kavro::ai
