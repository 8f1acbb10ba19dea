#include "ai/records/http_mapping.hpp"

namespace kavro::ai {

// The value is one small metadata member: it is read in place and released on return.
Result<HttpMapping> http_mapping_from_value(json::Value value) {
  return json::read_record<HttpMapping>(value);
}

} // namespace kavro::ai
