/*
 * Tests the byte length first, then walks the serial one decoded character at a time, so
 * multi-byte white space is recognised and invalid UTF-8 refused.
 */
#include "adb/detail/transport_serial.hpp"

#include "core/text/utf8.hpp"

namespace kavro::adb {

bool is_valid_transport_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > kMaxSerialBytes)
    return false;
  for (std::size_t position = 0; position < serial.size();) {
    const text::DecodedScalar scalar = text::decode_scalar(serial, position);
    if (!scalar.valid || text::is_white_space(scalar.scalar))
      return false;
    position += scalar.length;
  }
  return true;
}

} // namespace kavro::adb
