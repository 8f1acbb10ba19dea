// adb forward to phone-side abstract sockets.

#include "tests/peers/phonesim_test/phonesim_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kavro::phonesim::testing {
namespace {

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
// The five-second receive limit turns a silent peer into a failed recv instead of a hanging test.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Reads until end of file (or the receive limit); the bytes read.
std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  while (true) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// For tcp:0 adb picks a free port and prints it. Parsing stops at the newline, so "40001\n" gives
// 40001.
std::uint16_t forward(const RunResult& result) {
  return static_cast<std::uint16_t>(std::stoi(result.out));
}

TEST_F(phonesim_adb, forward_reaches_a_registered_abstract_socket) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  // Echoes everything back until the host side goes.
  phone->add_abstract_socket("scrcpy_0000002a", [](UniqueFd fd) {
    char buffer[4096];
    while (true) {
      const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it, SIGPIPE
      // could end the whole test process.
      if (n <= 0 || ::send(fd.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        return;
      }
    }
  });
  const auto created = adb_for(*phone, {"forward", "tcp:0", "localabstract:scrcpy_0000002a"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const int fd = connect_loopback(forward(created));
  ASSERT_GE(fd, 0);
  std::string sent(600 * 1024, 'x');
  // A repeating alphabet makes misplaced data visible. Neighbouring blocks of 4096 bytes start on
  // different letters, since 4096 % 26 is 14, so swapping two of them would fail the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>('a' + i % 26);
  }
  // Written from another thread: the echo comes back while the rest is still going out.
  std::thread writer([&] { ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL); });
  std::string echoed;
  char buffer[8192];
  // Counts bytes instead of waiting for end of file, because the handler keeps echoing for as long
  // as this end stays open.
  while (echoed.size() < sent.size()) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    echoed.append(buffer, static_cast<std::size_t>(n));
  }
  // The writer uses the same descriptor, so it must finish before the close.
  writer.join();
  ::close(fd);
  EXPECT_EQ(echoed.size(), sent.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 600 KiB strings.
  EXPECT_TRUE(echoed == sent);
  EXPECT_EQ(phone->record().services.back(), "localabstract:scrcpy_0000002a");
}

TEST_F(phonesim_adb, handler_data_reaches_the_host_and_its_close_ends_the_stream) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  // Far larger than the 8192-byte buffer in read_all, so the greeting has to arrive over many
  // receives, complete and in order.
  const std::string greeting(300 * 1024, 'g');
  phone->add_abstract_socket("greeter", [greeting](UniqueFd fd) {
    ::send(fd.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL);
  });
  const auto created = adb_for(*phone, {"forward", "tcp:0", "localabstract:greeter"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const int fd = connect_loopback(forward(created));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd), greeting);
  ::close(fd);
}

TEST_F(phonesim_adb, unknown_abstract_socket_is_refused) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  const auto created = adb_for(*phone, {"forward", "tcp:0", "localabstract:nobody"});
  // Creating the forward succeeds although nobody listens on the phone: the server only opens its
  // local port, and the phone is asked when a client connects.
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const int fd = connect_loopback(forward(created));
  ASSERT_GE(fd, 0);
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0); // closed by the server at once, not timed out
  ::close(fd);
  // A refused request is recorded as well, which shows that the refusal followed a question to the
  // phone.
  EXPECT_TRUE(phone->wait_for_record(
      [](const Record& record) {
        return !record.services.empty() && record.services.back() == "localabstract:nobody";
      },
      kavro::testing::kHang));
}

} // namespace
} // namespace kavro::phonesim::testing
