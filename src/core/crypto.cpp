#include "core/crypto.hpp"

#include "core/text/hex.hpp"

#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>

namespace kavro::crypto {
namespace {

// OpenSSL fails these calls only when it is out of memory or its default provider is missing;
// no digest can be trusted then, so the process stops instead of handing out a wrong one.
void require(bool ok, const char* what) {
  if (ok)
    return;
  std::fprintf(stderr, "fatal: OpenSSL SHA-256 %s failed\n", what);
  std::abort();
}

} // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();

  Context() {
    require(ctx != nullptr, "context allocation");
    start();
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void start() { require(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1, "initialisation"); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    return;
  require(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) == 1, "update");
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) == 1 && length == digest.size(),
          "finalisation");
  context_->start();
  return digest;
}

std::string Sha256::finish_hex() {
  return text::to_hex(finish());
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) {
  return text::to_hex(sha256(bytes));
}

} // namespace kavro::crypto
