#pragma once

// SHA-256 digests through OpenSSL, at once or fed in pieces (files are hashed as they are read).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kavro::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed since construction or the previous finish; the object then
  // starts a new digest.
  Sha256Digest finish();
  // The same digest as 64 lower-case hexadecimal digits.
  std::string finish_hex();

private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

} // namespace kavro::crypto
