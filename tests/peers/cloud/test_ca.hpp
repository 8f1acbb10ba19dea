#pragma once

// A certificate authority of the tests' own, so that TLS peers on loopback can be verified the
// way the real cloud is: by the system's verify paths pointed (SSL_CERT_FILE) at this CA.

#include <filesystem>

namespace kavro::peers {

struct TestCa {
  std::filesystem::path ca_certificate;     // the trusted CA
  std::filesystem::path server_certificate; // 127.0.0.1, localhost, cloud.kavro.invalid
  std::filesystem::path server_key;
  std::filesystem::path wrong_name_certificate; // by the CA, for another name only
  std::filesystem::path wrong_name_key;
  std::filesystem::path untrusted_certificate; // right names, by a CA nobody trusts
  std::filesystem::path untrusted_key;
};

// Writes the keys and certificates (PEM) into `folder`, which must exist. Throws on failure.
TestCa make_test_ca(const std::filesystem::path& folder);

} // namespace kavro::peers
