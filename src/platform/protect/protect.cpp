#include "platform/protect/protect.hpp"

#include "platform/protect/detail/key_store.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <string>
#include <utility>

namespace kavro::platform {
namespace {

using protect_detail::KeyUse;
using protect_detail::MasterKey;
using protect_detail::SecretBytes;

// Blob: magic, version, scope, key id, nonce, tag, then the ciphertext of the data. Every header
// byte before the tag is authenticated with the data, so no field can change unnoticed.
constexpr std::array<std::uint8_t, 4> blob_magic{'K', 'V', 'P', 'B'};
constexpr std::uint8_t blob_version = 1;
constexpr std::size_t key_id_size = 8;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t version_offset = blob_magic.size();
constexpr std::size_t scope_offset = version_offset + 1;
constexpr std::size_t key_id_offset = scope_offset + 1;
constexpr std::size_t nonce_offset = key_id_offset + key_id_size;
constexpr std::size_t tag_offset = nonce_offset + nonce_size;
constexpr std::size_t header_size = tag_offset + tag_size;

constexpr std::string_view user_key_file = "user.key";
constexpr std::string_view machine_key_file = "machine.key";

// Derivation labels. The machine scope's label is followed by a zero byte and the machine
// identity, so a key store carried to another machine derives another key.
constexpr std::string_view derivation_salt = "kavro data protection v1";
constexpr std::string_view key_id_label = "kavro key id";
constexpr std::string_view user_scope_label = "kavro user scope";
constexpr std::string_view machine_scope_label = "kavro machine scope";

// EVP lengths are int: larger data goes through in pieces.
constexpr std::size_t max_cipher_piece = std::size_t{1} << 30;

using AesKey = SecretBytes<32>;

struct ScopeKey {
  AesKey aes;
  // Public: names the master key, so a blob of another key store fails before decryption.
  std::array<std::uint8_t, key_id_size> id{};
};

enum class GcmDirection { Seal, Open };

std::uint8_t scope_byte(ProtectScope scope) {
  return scope == ProtectScope::User ? 1 : 2;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The caller's text is the only thing a failure says: OpenSSL's reasons stay out of messages.
std::unexpected<Error> failure(std::string_view failure_text) {
  return fail(failure_text);
}

// Drops whatever OpenSSL queued during one call, so that its reasons cannot surface in a later,
// unrelated report on this thread; errors the caller had queued before stay.
class OpenSslErrorScope {
public:
  OpenSslErrorScope() { ERR_set_mark(); }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
  ~OpenSslErrorScope() { ERR_pop_to_mark(); }
};

bool hkdf_sha256(const MasterKey& master, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
  const std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
      EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), &EVP_KDF_free);
  if (!kdf)
    return false;
  const std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
      EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!context)
    return false;
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<char*>(derivation_salt.data()), derivation_salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(context.get(), out.data(), out.size(), parameters) == 1;
}

bool load_scope_key(ProtectScope scope, KeyUse use, const ProtectOptions& options, ScopeKey& key) {
  const bool machine = scope == ProtectScope::Machine;
  std::filesystem::path folder = machine ? options.machine_key_folder : options.user_key_folder;
  if (folder.empty()) {
    auto fallback = protect_detail::default_key_folder();
    if (!fallback)
      return false;
    folder = std::move(*fallback);
  }
  std::string label(machine ? machine_scope_label : user_scope_label);
  if (machine) {
    const auto machine_id = protect_detail::read_machine_id(options.machine_id_path);
    if (!machine_id)
      return false;
    label.push_back('\0');
    label += *machine_id;
  }
  MasterKey master;
  return protect_detail::load_master_key(folder, machine ? machine_key_file : user_key_file, use,
                                         master) &&
         hkdf_sha256(master, bytes_of(key_id_label), key.id) &&
         hkdf_sha256(master, bytes_of(label), {key.aes.data(), key.aes.size()});
}

// AES-256-GCM of `in` into `out` (as long as `in`), authenticating `aad` too. Sealing writes the
// tag; opening checks it and fails on any difference.
bool run_gcm(GcmDirection direction, const ScopeKey& key, std::span<const std::uint8_t> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
             std::span<std::uint8_t, tag_size> tag) {
  const int encrypt = direction == GcmDirection::Seal ? 1 : 0;
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0;
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.aes.data(), nonce.data(), encrypt) !=
          1 ||
      EVP_CipherUpdate(context.get(), nullptr, &written, aad.data(),
                       static_cast<int>(aad.size())) != 1) {
    return false;
  }
  for (std::size_t done = 0; done < in.size();) {
    const int piece = static_cast<int>(std::min(in.size() - done, max_cipher_piece));
    if (EVP_CipherUpdate(context.get(), out + done, &written, in.data() + done, piece) != 1 ||
        written != piece) {
      return false;
    }
    done += static_cast<std::size_t>(piece);
  }
  if (direction == GcmDirection::Open &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1) {
    return false;
  }
  std::array<std::uint8_t, 16> final_block{};
  if (EVP_CipherFinal_ex(context.get(), final_block.data(), &written) != 1 || written != 0) {
    return false;
  }
  return direction == GcmDirection::Open ||
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag.data()) == 1;
}

} // namespace

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data, ProtectScope scope,
                                          std::string_view failure_text,
                                          const ProtectOptions& options) {
  const OpenSslErrorScope openssl_errors;
  ScopeKey key;
  if (!load_scope_key(scope, KeyUse::CreateIfMissing, options, key))
    return failure(failure_text);
  std::vector<std::uint8_t> blob(header_size + data.size());
  std::ranges::copy(blob_magic, blob.begin());
  blob[version_offset] = blob_version;
  blob[scope_offset] = scope_byte(scope);
  std::ranges::copy(key.id, blob.begin() + key_id_offset);
  if (RAND_bytes(blob.data() + nonce_offset, static_cast<int>(nonce_size)) != 1 ||
      !run_gcm(GcmDirection::Seal, key, {blob.data() + nonce_offset, nonce_size},
               {blob.data(), tag_offset}, data, blob.data() + header_size,
               std::span<std::uint8_t, tag_size>(blob.data() + tag_offset, tag_size))) {
    return failure(failure_text);
  }
  return blob;
}

Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob, ProtectScope scope,
                                            std::string_view failure_text,
                                            const ProtectOptions& options) {
  const OpenSslErrorScope openssl_errors;
  if (blob.size() < header_size || !std::ranges::equal(blob.first(blob_magic.size()), blob_magic) ||
      blob[version_offset] != blob_version || blob[scope_offset] != scope_byte(scope)) {
    return failure(failure_text);
  }
  ScopeKey key;
  if (!load_scope_key(scope, KeyUse::ExistingOnly, options, key) ||
      !std::ranges::equal(blob.subspan(key_id_offset, key_id_size), key.id)) {
    return failure(failure_text);
  }
  std::array<std::uint8_t, tag_size> tag{};
  std::ranges::copy(blob.subspan(tag_offset, tag_size), tag.begin());
  std::vector<std::uint8_t> data(blob.size() - header_size);
  if (!run_gcm(GcmDirection::Open, key, blob.subspan(nonce_offset, nonce_size),
               blob.first(tag_offset), blob.subspan(header_size), data.data(), tag)) {
    // Text decrypted before the tag check failed is unauthenticated and must not linger.
    OPENSSL_cleanse(data.data(), data.size());
    return failure(failure_text);
  }
  return data;
}

} // namespace kavro::platform
