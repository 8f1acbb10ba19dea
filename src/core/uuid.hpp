#pragma once

// 128-bit UUIDs: random version 4 from the system's random source, written as 36 lower-case
// characters in the hyphenated 8-4-4-4-12 form, and read from every usual text form.

#include "core/result.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kavro {

class Uuid {
public:
  // The 16 bytes in the order their hexadecimal digits are written.
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default; // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID. The bytes come from getrandom(2), or from OpenSSL's generator
  // where the kernel call is unavailable; with neither the process stops (no identifier may
  // ever repeat).
  static Uuid new_v4();

  // Accepts 32 hexadecimal digits, the hyphenated form, the hyphenated form in braces, and
  // "urn:uuid:" followed by the hyphenated form; digits in either case. The error text names the
  // first fault the way the common UUID parsers do, e.g. "invalid group count: expected 5,
  // found 3".
  static Result<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  // The version number held in the UUID (4 for new_v4()).
  int version() const { return bytes_[6] >> 4; }

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;
  // The 32 digits without hyphens, lower case.
  std::string to_simple_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
  Bytes bytes_{};
};

} // namespace kavro

template <> struct std::hash<kavro::Uuid> {
  std::size_t operator()(const kavro::Uuid& uuid) const noexcept;
};
