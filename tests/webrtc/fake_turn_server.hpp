#pragma once

// A TURN server on loopback UDP that answers Allocate requests with the long-term credential
// mechanism: it challenges the first request (401 with realm and nonce), checks the
// MESSAGE-INTEGRITY of the second with the expected user name and password, and grants a relayed
// address. It records the user names it saw and whether their integrity was valid.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavro::webrtc::testing {

class FakeTurnServer {
public:
  struct Authenticated {
    std::string username;
    bool integrity_valid = false;
  };

  FakeTurnServer(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval wait{0, 50000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    thread_ = std::thread([this] { serve(); });
  }
  FakeTurnServer(const FakeTurnServer&) = delete;
  FakeTurnServer& operator=(const FakeTurnServer&) = delete;
  ~FakeTurnServer() {
    stopping_ = true;
    thread_.join();
    ::close(socket_);
  }

  unsigned short port() const { return port_; }

  std::vector<Authenticated> authenticated() const {
    std::lock_guard lock(mutex_);
    return authenticated_;
  }

private:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::uint32_t kMagic = 0x2112A442;
  static constexpr const char* kRealm = "kavro.test";
  static constexpr const char* kNonce = "0123456789abcdef";

  static void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  static void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
  }
  static std::uint16_t get16(const Bytes& in, std::size_t at) {
    return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
  }
  static void attribute(Bytes& out, std::uint16_t type, const Bytes& value) {
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0)
      out.push_back(0);
  }
  static Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }
  static void set_length(Bytes& message) {
    const auto length = static_cast<std::uint16_t>(message.size() - 20);
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
  }
  // The XOR-mapped form of 127.0.0.1:port.
  static Bytes xor_address(std::uint16_t port) {
    Bytes value = {0, 1};
    put16(value, static_cast<std::uint16_t>(port ^ (kMagic >> 16)));
    put32(value, 0x7f000001U ^ kMagic);
    return value;
  }

  Bytes key() const {
    const std::string input = username_ + ":" + kRealm + ":" + password_;
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_md5(), nullptr);
    digest.resize(size);
    return digest;
  }

  Bytes integrity(const Bytes& message_before_integrity) const {
    Bytes covered = message_before_integrity;
    const auto length = static_cast<std::uint16_t>(covered.size() - 20 + 24);
    covered[2] = static_cast<std::uint8_t>(length >> 8);
    covered[3] = static_cast<std::uint8_t>(length);
    const Bytes secret = key();
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), covered.data(), covered.size(),
         mac.data(), &size);
    mac.resize(size);
    return mac;
  }

  Bytes response(std::uint16_t type, const Bytes& request) {
    Bytes out;
    put16(out, type);
    put16(out, 0);
    out.insert(out.end(), request.begin() + 4, request.begin() + 20);
    return out;
  }

  void handle(const Bytes& request, const sockaddr_in& from) {
    if (request.size() < 20 || get16(request, 0) != 0x0003)
      return; // Allocate only
    std::optional<std::string> username;
    std::optional<std::size_t> integrity_at;
    for (std::size_t at = 20; at + 4 <= request.size();) {
      const auto type = get16(request, at);
      const auto length = get16(request, at + 2);
      if (at + 4 + length > request.size())
        break;
      if (type == 0x0006)
        username = std::string(request.begin() + at + 4, request.begin() + at + 4 + length);
      if (type == 0x0008)
        integrity_at = at;
      at += 4 + ((length + 3) / 4) * 4;
    }
    Bytes out;
    if (!username || !integrity_at) {
      out = response(0x0113, request);
      attribute(out, 0x0009,
                Bytes{0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'});
      attribute(out, 0x0014, text(kRealm));
      attribute(out, 0x0015, text(kNonce));
      set_length(out);
    } else {
      Bytes before(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(*integrity_at));
      Bytes received(request.begin() + static_cast<std::ptrdiff_t>(*integrity_at) + 4,
                     request.begin() + static_cast<std::ptrdiff_t>(*integrity_at) + 24);
      const bool valid = integrity(before) == received;
      {
        std::lock_guard lock(mutex_);
        authenticated_.push_back({*username, valid});
      }
      if (!valid)
        return;
      out = response(0x0103, request);
      attribute(out, 0x0016, xor_address(static_cast<std::uint16_t>(port_ + 1)));
      attribute(out, 0x0020, xor_address(ntohs(from.sin_port)));
      Bytes lifetime;
      put32(lifetime, 600);
      attribute(out, 0x000D, lifetime);
      set_length(out);
      attribute(out, 0x0008, integrity(out));
      set_length(out);
    }
    ::sendto(socket_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             sizeof(from));
  }

  void serve() {
    Bytes buffer(2048);
    while (!stopping_) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      auto size = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (size <= 0)
        continue;
      handle(Bytes(buffer.begin(), buffer.begin() + size), from);
    }
  }

  std::string username_;
  std::string password_;
  int socket_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Authenticated> authenticated_;
  std::thread thread_;
};

} // namespace kavro::webrtc::testing
