#include "ai/records/image_mapping.hpp"

namespace kavro::ai {

// The value is one small metadata member: it is read in place and released on return.
Result<ImageMapping> image_mapping_from_value(json::Value value) {
  return json::read_record<ImageMapping>(value);
}

} // namespace kavro::ai
