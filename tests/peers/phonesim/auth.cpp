/*
 * Checks a signed token against public keys in adb's text form, using OpenSSL. Each key line is
 * decoded from base64, checked for adb's fixed binary layout and rebuilt as an RSA key, which then
 * verifies the signature; the first match ends the search. A line that gives no key is a null
 * pointer, not an error, so the search goes on to the next. The functions share no state.
 */
#include "tests/peers/phonesim/auth.hpp"

#include "core/text/base64.hpp"

#include <cstdint>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace kavro::phonesim {
namespace {

// adb's binary public key: the modulus length in 32-bit words (64 for RSA-2048), n0inv, the
// modulus and R^2 mod n as little-endian words, then the public exponent.
constexpr std::size_t kModulusWords = 64;
constexpr std::size_t kModulusBytes = kModulusWords * 4;
// Comes to 524 bytes: two 4-byte words, two 256-byte numbers and the 4-byte exponent.
constexpr std::size_t kAdbPublicKeyBytes = 4 + 4 + kModulusBytes + kModulusBytes + 4;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedPkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::uint32_t little_endian_word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Each byte is widened before its shift, so the top one cannot run into the sign bit of an int.
  // The bytes 40 00 00 00 (hex) give 64.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

OwnedPkey parse_adb_public_key(std::string_view line) {
  // Only the base64 word is decoded. Without a blank, `end` is npos and substr takes the whole
  // line.
  const auto end = line.find_first_of(" \t\r\n");
  auto decoded = text::decode_base64(line.substr(0, end));
  // The size is tested first: the fixed offsets read here and below are in bounds only for a blob
  // of exactly this length.
  if (!decoded || decoded->size() != kAdbPublicKeyBytes ||
      little_endian_word(*decoded, 0) != kModulusWords)
    return nullptr;
  const std::uint32_t exponent_value = little_endian_word(*decoded, kAdbPublicKeyBytes - 4);
  // Offset 8 skips the length word and n0inv. Those and R^2 only speed up adb's own arithmetic;
  // OpenSSL needs just the modulus and the exponent.
  BIGNUM* modulus = BN_lebin2bn(decoded->data() + 8, static_cast<int>(kModulusBytes), nullptr);
  BIGNUM* exponent = BN_new();
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure and leaves `key` null. The builder keeps pointers to both
  // numbers until OSSL_PARAM_BLD_to_param has run, so they are freed only at the end; the free
  // functions accept null, so one cleanup path serves every outcome.
  if (modulus && exponent && builder && context && BN_set_word(exponent, exponent_value) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, modulus) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
      EVP_PKEY_fromdata_init(context) == 1) {
    if (EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
      key = nullptr;
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(exponent);
  BN_free(modulus);
  return OwnedPkey(key);
}

bool verifies(EVP_PKEY* key, std::string_view token, std::string_view signature) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  // EVP_PKEY_verify takes its input as a finished digest, so the token goes in unhashed and SHA-1
  // only selects the DigestInfo prefix. Comparing with 1 matters, since errors can come back as
  // negative numbers.
  const bool good =
      context && EVP_PKEY_verify_init(context) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(context, EVP_sha1()) == 1 &&
      EVP_PKEY_verify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size(), reinterpret_cast<const unsigned char*>(token.data()),
                      token.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return good;
}

} // namespace

bool signed_by_authorized_key(const std::vector<std::string>& authorized_keys,
                              std::string_view token, std::string_view signature) {
  for (const auto& line : authorized_keys) {
    const OwnedPkey key = parse_adb_public_key(line);
    if (key && verifies(key.get(), token, signature))
      return true;
  }
  return false;
}

std::string offered_key_line(std::string_view payload) {
  // The explicit length 2 keeps the NUL in the search set; as a plain C string the literal would
  // end before it.
  const auto end = payload.find_first_of(std::string_view("\0\n", 2));
  return std::string(payload.substr(0, end));
}

} // namespace kavro::phonesim
