/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files. make_test_ca
 * creates a self-signed CA and three server certificates: a matching one, one for another name,
 * and one from a second CA. issue_test_leaf later reads that CA back from its files to sign
 * further leaves. Both build certificates through issue(), and the OpenSSL failures that check()
 * looks at surface as std::runtime_error.
 */
#include "tests/peers/cloud/test_ca.hpp"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace kavro::peers {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The issuer
// and subject in the context serve values that are derived from either certificate.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // No configuration database is attached, so values must be complete in themselves and cannot
  // refer to named sections.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // Adds a copy at the end (-1), so the extension made here still has to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when none).
Certificate issue(EVP_PKEY* key, const char* common_name, const char* names, X509* issuer,
                  EVP_PKEY* issuer_key, long serial) {
  Certificate certificate(X509_new(), X509_free);
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from an hour ago, so a small clock difference does not make a fresh certificate "not yet
  // valid". The end is 86400 * 365 = 31,536,000 seconds from now, one year.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 365);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // When self-signed, the issuer name is copied from the certificate's own subject, so the subject
  // must be filled in before this.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  // The absence of names, not of an issuer, selects a CA certificate. A leaf therefore passes a
  // non-null string.
  if (names == nullptr) {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(certificate.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(certificate.get(), signer, NID_subject_alt_name, names);
    add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "sign");
  return certificate;
}

void write_certificate(const std::filesystem::path& path, X509* certificate) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "w"), fclose);
  check(file && PEM_write_X509(file.get(), certificate) == 1, "write certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "w"), fclose);
  // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
  check(file && PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
}

Certificate read_certificate(const std::filesystem::path& path) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "r"), fclose);
  check(file != nullptr, "open certificate");
  // With no callback or passphrase given, this takes the first certificate in the file.
  Certificate certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  check(certificate != nullptr, "read certificate");
  return certificate;
}

Key read_key(const std::filesystem::path& path) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "r"), fclose);
  check(file != nullptr, "open key");
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(key != nullptr, "read key");
  return key;
}

} // namespace

TestLeaf issue_test_leaf(const TestCa& ca, const std::string& name,
                         const std::vector<std::string>& alternative_names) {
  std::string names;
  for (const std::string& entry : alternative_names)
    names += (names.empty() ? "" : ",") + entry;
  const auto folder = ca.ca_certificate.parent_path();
  TestLeaf leaf{folder / (name + ".pem"), folder / (name + ".key")};
  // The CA is read from disk, so only the paths in `ca` matter and it may have been made by
  // another process.
  Certificate issuer = read_certificate(ca.ca_certificate);
  Key issuer_key = read_key(ca.ca_key);
  Key key = new_key();
  // Incremented before use, so the first leaf gets 101, clear of the serials 1 to 5 that
  // make_test_ca hands out. An issuer's serials must be unique.
  static long serial = 100;
  write_certificate(leaf.certificate, issue(key.get(), name.c_str(), names.c_str(), issuer.get(),
                                            issuer_key.get(), ++serial)
                                          .get());
  write_key(leaf.key, key.get());
  return leaf;
}

TestCa make_test_ca(const std::filesystem::path& folder) {
  // Filled by position, so the order must match the fields of TestCa.
  TestCa out{folder / "ca.pem",        folder / "ca.key",         folder / "server.pem",
             folder / "server.key",    folder / "wrong-name.pem", folder / "wrong-name.key",
             folder / "untrusted.pem", folder / "untrusted.key"};
  // The built-in cloud host too, for runs that map its name to loopback.
  constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost,DNS:cloud.kavro.invalid";
  Key ca_key = new_key();
  Certificate ca = issue(ca_key.get(), "Kavro Test CA", nullptr, nullptr, nullptr, 1);
  write_certificate(out.ca_certificate, ca.get());
  write_key(out.ca_key, ca_key.get());

  Key server_key = new_key();
  // The certificate is a temporary that lives until the end of this statement, long enough for the
  // pointer from get() to be written out.
  write_certificate(
      out.server_certificate,
      issue(server_key.get(), "localhost", kLoopbackNames, ca.get(), ca_key.get(), 2).get());
  write_key(out.server_key, server_key.get());

  // Signed by the same CA as the server's, so verification against that CA can fail on the name
  // alone.
  Key wrong_key = new_key();
  write_certificate(out.wrong_name_certificate,
                    issue(wrong_key.get(), "elsewhere.invalid", "DNS:elsewhere.invalid", ca.get(),
                          ca_key.get(), 3)
                        .get());
  write_key(out.wrong_name_key, wrong_key.get());

  // This CA is never written to the folder, and its leaf carries the same names as the real
  // server's. What fails for a client is thus the chain of trust, not the name.
  Key other_ca_key = new_key();
  Certificate other_ca =
      issue(other_ca_key.get(), "Untrusted Test CA", nullptr, nullptr, nullptr, 4);
  Key untrusted_key = new_key();
  write_certificate(
      out.untrusted_certificate,
      issue(untrusted_key.get(), "localhost", kLoopbackNames, other_ca.get(), other_ca_key.get(), 5)
          .get());
  write_key(out.untrusted_key, untrusted_key.get());
  return out;
}

} // namespace kavro::peers
