#pragma once

// For the cases that bind adb's fixed ports: they run only in a network namespace of their own
// (CTest's launcher gives each one), where loopback listeners of the test stand in for other
// programs' servers.

#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "core/fs/unique_fd.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/private_adb_phones.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kavro::adb::testing {

#define KAVRO_REQUIRE_PRIVATE_NETWORK()                                                            \
  do {                                                                                             \
    if (!::kavro::testing::only_loopback_network()) {                                              \
      GTEST_SKIP() << "binds adb's fixed ports: run it through ctest (a network namespace)";       \
    }                                                                                              \
  } while (false)

// A TCP listener of this test on a loopback or wildcard address, closed when dropped.
class Listener {
public:
  explicit Listener(std::uint16_t port, std::string_view address = "127.0.0.1") {
    const bool v6 = address.find(':') != std::string_view::npos;
    socket_ = fs::UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    if (v6) {
      sockaddr_in6 where{};
      where.sin6_family = AF_INET6;
      where.sin6_port = htons(port);
      ::inet_pton(AF_INET6, std::string(address).c_str(), &where.sin6_addr);
      bound = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where);
    } else {
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_port = htons(port);
      ::inet_pton(AF_INET, std::string(address).c_str(), &where.sin_addr);
      bound = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where);
    }
    if (bound != 0 || ::listen(socket_.get(), 16) != 0) {
      throw std::runtime_error("cannot listen on " + std::string(address) + ":" +
                               std::to_string(port) + ": " + std::strerror(errno));
    }
  }

private:
  fs::UniqueFd socket_;
};

// A probe that takes the listeners of `port` for another user's.
inline PortProbe foreign_on(std::uint16_t port) {
  PortProbe probe;
  probe.listener_owners = [port](std::uint16_t probed) {
    auto owners = loopback_listener_owners(probed);
    if (probed == port && owners) {
      for (auto& owner : *owners)
        owner = ::geteuid() + 4242;
    }
    return owners;
  };
  return probe;
}

// The lines a notice of unchecked ownership wrote.
struct NoticeLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  UncheckedOwnershipNotice notice{[this](std::string_view line) -> Status {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    return {};
  }};
  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A probe on a machine whose socket tables cannot be read, telling `notice`.
inline PortProbe without_socket_tables(UncheckedOwnershipNotice& notice) {
  PortProbe probe;
  probe.listener_owners = [](std::uint16_t) { return std::optional<std::vector<uid_t>>(); };
  probe.notice = &notice;
  return probe;
}

// Takes the held private server out of `lock` and waits until it has ended.
inline void stop_held_server(PrivateAdbLock& lock) {
  block_on(async::default_runtime(), kavro::testing::end_held_server(lock));
}

} // namespace kavro::adb::testing
