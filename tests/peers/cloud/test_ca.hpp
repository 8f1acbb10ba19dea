#pragma once

// A certificate authority of the tests' own, so that TLS peers on loopback can be verified the
// way the real cloud is: by the system's verify paths pointed (SSL_CERT_FILE) at this CA.

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::peers {

struct TestCa {
  std::filesystem::path ca_certificate; // the trusted CA
  std::filesystem::path ca_key;
  std::filesystem::path server_certificate; // 127.0.0.1, localhost, cloud.kavro.invalid
  std::filesystem::path server_key;
  std::filesystem::path wrong_name_certificate; // by the CA, for another name only
  std::filesystem::path wrong_name_key;
  std::filesystem::path untrusted_certificate; // right names, by a CA nobody trusts
  std::filesystem::path untrusted_key;
};

struct TestLeaf {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Writes the keys and certificates (PEM) into `folder`, which must exist. Throws on failure.
TestCa make_test_ca(const std::filesystem::path& folder);

// A leaf by the CA for the subject alternative names ("DNS:x", "IP:1.2.3.4"), written as
// `<name>.pem` and `<name>.key` beside the CA. Throws on failure.
TestLeaf issue_test_leaf(const TestCa& ca, const std::string& name,
                         const std::vector<std::string>& alternative_names);

} // namespace kavro::peers
