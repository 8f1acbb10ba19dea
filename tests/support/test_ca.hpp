#pragma once

// A certificate authority made at test time with the openssl tool, and leaf certificates it
// signs for names and IP addresses, so TLS tests verify a real chain and never trust a store.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::testing {

class TestCa {
public:
  struct Leaf {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };

  explicit TestCa(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=Kavro-Test-CA -keyout " +
        quoted(folder_ / "ca.key") + " -out " + quoted(certificate()) +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  }

  // The CA certificate, to verify against.
  std::filesystem::path certificate() const { return folder_ / "ca.pem"; }

  // A leaf for the given subject alternative names ("DNS:x", "IP:1.2.3.4").
  Leaf issue(const std::string& name, const std::vector<std::string>& alternative_names) const {
    Leaf leaf{folder_ / (name + ".pem"), folder_ / (name + ".key")};
    std::string sans;
    for (const std::string& entry : alternative_names)
      sans += (sans.empty() ? "" : ",") + entry;
    const auto extensions = folder_ / (name + ".ext");
    std::ofstream(extensions) << "subjectAltName=" << sans << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
        " -keyout " + quoted(leaf.key) + " -out " + quoted(folder_ / (name + ".csr")));
    run("openssl x509 -req -days 2 -in " + quoted(folder_ / (name + ".csr")) + " -CA " +
        quoted(certificate()) + " -CAkey " + quoted(folder_ / "ca.key") +
        " -CAcreateserial -extfile " + quoted(extensions) + " -out " + quoted(leaf.certificate));
    return leaf;
  }

private:
  static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("test CA: command failed: " + command);
  }
  std::filesystem::path folder_;
};

} // namespace kavro::testing
