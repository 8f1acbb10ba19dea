#include "shell/startup/single_instance.hpp"
#include "tests/shell/accept_faults.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/loopback_connections.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;

struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Socket() {
    if (fd >= 0)
      ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nothing listens on right now.
std::uint16_t free_port() {
  Socket probe;
  sockaddr_in address = loopback(0);
  ::bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string address_text(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

bool connect_to(const Socket& socket, std::uint16_t port) {
  const sockaddr_in address = loopback(port);
  return ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Everything the connection sends until it closes.
std::string read_all(int fd) {
  std::string received;
  char buffer[64];
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, 2000) == 1) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// Whether the copy reset the connection (rather than close it or keep it open).
bool reset_by_copy(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(kavro::testing::kHang.count())) != 1)
    return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// Whether the copy still keeps the connection open: nothing has come from it, not even its end.
bool kept_open(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

// A copy of the program that is closing: it holds the address and answers on a thread of its own
// until its process "ends", when its listener is shut down; its thread then closes the listener
// and, after it, the connections it kept.
class ClosingCopy {
public:
  explicit ClosingCopy(InstanceListenerOptions options = {10ms, kavro::testing::kGenerousLimit},
                       shell::testing::AcceptFaults* watch = nullptr) {
    InstanceClaim claim = acquire_single_instance(address_text(free_port()));
    InstanceListener& listener = std::get<InstanceListener>(claim);
    port_ = listener.port();
    socket_ = listener.fd();
    thread_ = std::thread([this, listener = std::move(listener), options, watch]() mutable {
      installed_.set_value(watch != nullptr ? watch->install_on_this_thread() : std::string());
      answer_while_closing(std::move(listener), options);
      loop_ended_ = true;
    });
    install_error_ = installed_.get_future().get();
  }
  ClosingCopy(const ClosingCopy&) = delete;
  ClosingCopy& operator=(const ClosingCopy&) = delete;
  ~ClosingCopy() { end(); }

  std::uint16_t port() const { return port_; }
  // What failed when the thread's accept calls were to be watched; empty when nothing did.
  const std::string& install_error() const { return install_error_; }
  // Whether its loop has ended before its process did.
  bool loop_ended() const { return loop_ended_.load(); }

  // Its process ends.
  void end() {
    if (!thread_.joinable())
      return;
    if (!loop_ended_)
      ::shutdown(socket_, SHUT_RDWR);
    thread_.join();
  }

private:
  std::uint16_t port_ = 0;
  int socket_ = -1;
  std::promise<std::string> installed_;
  std::string install_error_;
  std::atomic<bool> loop_ended_{false};
  std::thread thread_;
};

// What a start beside the closing copy came to. One still waiting after kHang is a fault; the copy
// then ends, so that the start does too.
InstanceClaim start_beside(ClosingCopy& copy, InstanceClaimOptions options) {
  auto start = std::async(std::launch::async, [port = copy.port(), options] {
    return acquire_single_instance(address_text(port), options);
  });
  if (start.wait_for(kavro::testing::kHang) != std::future_status::ready) {
    ADD_FAILURE() << "the start waited past its limit for the closing copy";
    copy.end();
  }
  return start.get();
}

TEST(SingleInstance, first_claim_listens_and_a_second_hands_over_with_exactly_show) {
  const std::uint16_t port = free_port();
  InstanceClaim first = acquire_single_instance(address_text(port));
  auto* listener = std::get_if<InstanceListener>(&first);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->port(), port);

  std::string received;
  std::thread peer([&] {
    pollfd entry{listener->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kavro::testing::kHang.count())), 1);
    const int connection = ::accept(listener->fd(), nullptr, nullptr);
    received = read_all(connection);
    ::close(connection);
  });
  std::ostringstream errors;
  InstanceClaim second =
      acquire_single_instance(address_text(port), {kavro::testing::kGenerousLimit, &errors});
  peer.join();
  // SO_REUSEADDR must not let a second copy listen beside an active one.
  EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
  EXPECT_EQ(received, "SHOW\n");
  EXPECT_EQ(errors.str(), "");
}

TEST(SingleInstance, restarts_on_the_address_right_after_a_hand_over) {
  const std::uint16_t port = free_port();
  {
    InstanceClaim first = acquire_single_instance(address_text(port));
    auto* listener = std::get_if<InstanceListener>(&first);
    ASSERT_NE(listener, nullptr);
    Socket newcomer;
    ASSERT_TRUE(connect_to(newcomer, port));
    pollfd entry{listener->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kavro::testing::kHang.count())), 1);
    // The running copy closes its end first, so the instance port is left in TIME_WAIT.
    const int connection = ::accept(listener->fd(), nullptr, nullptr);
    ::close(connection);
    read_all(newcomer.fd);
  }
  InstanceClaim restarted = acquire_single_instance(address_text(port));
  EXPECT_TRUE(std::holds_alternative<InstanceListener>(restarted));
}

TEST(SingleInstance, a_holder_that_does_not_listen_ends_the_newcomer_quietly) {
  Socket holder;
  sockaddr_in address = loopback(0);
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder.fd, reinterpret_cast<sockaddr*>(&address), &length);

  std::ostringstream errors;
  // A refused connection ends the newcomer at once; a newcomer that waited on the holder would
  // run into this limit, far beyond what a busy machine takes to be refused.
  constexpr auto limit = kavro::testing::kHang;
  const auto started = std::chrono::steady_clock::now();
  InstanceClaim claim =
      acquire_single_instance(address_text(ntohs(address.sin_port)), {limit, &errors});
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim));
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
  EXPECT_EQ(errors.str(), "");
}

TEST(SingleInstance, reports_an_address_that_cannot_be_used) {
  struct Case {
    std::string address;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "单实例地址无效\n"},
      {"127.0.0.1:70000", "单实例地址无效\n"},
      {"localhost:45841", "单实例地址无效\n"},
      // An address of no interface of this machine.
      {"192.0.2.1:45841", "无法启动单实例监听: Cannot assign requested address\n"},
  };
  for (const Case& given : cases) {
    std::ostringstream errors;
    InstanceClaim claim = acquire_single_instance(given.address, {100ms, &errors});
    EXPECT_TRUE(std::holds_alternative<InstanceClaimFailed>(claim)) << given.address;
    EXPECT_EQ(errors.str(), given.message) << given.address;
  }
}

TEST(SingleInstance, show_request_is_any_message_that_begins_with_show) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SHOW\n", true}, {"SHOW", true}, {"SHOWME please!!!", true}, {"show\n", false},
      {"SHO", false},   {"", false},    {" SHOW", false},
  };
  for (const auto& [received, shows] : cases) {
    EXPECT_EQ(is_show_request(received), shows) << received;
  }
}

class ListenerThread : public ::testing::Test {
protected:
  void SetUp() override {
    InstanceClaim claim = acquire_single_instance(address_text(free_port()));
    ASSERT_TRUE(std::holds_alternative<InstanceListener>(claim));
    port = std::get<InstanceListener>(claim).port();
    ASSERT_TRUE(spawn_single_instance_listener(std::move(std::get<InstanceListener>(claim)),
                                               [this] {
                                                 ++shows;
                                                 return ShowAnswer::shown;
                                               },
                                               {10ms, read_timeout}));
  }

  void send(std::string_view bytes) {
    Socket client;
    ASSERT_TRUE(connect_to(client, port));
    if (!bytes.empty()) {
      ASSERT_EQ(::write(client.fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    read_all(client.fd);
  }

  bool shows_reach(int count) {
    (void)kavro::testing::eventually([&] { return shows.load() >= count; });
    return shows.load() == count;
  }

  // How long the listener waits for a connection's request: long, unless a case drops a
  // silent connection.
  std::chrono::milliseconds read_timeout = kavro::testing::kGenerousLimit;
  std::uint16_t port = 0;
  std::atomic<int> shows{0};
};

class SilentListenerThread : public ListenerThread {
protected:
  SilentListenerThread() { read_timeout = 300ms; }
};

TEST_F(ListenerThread, shows_the_window_for_each_show_request_only) {
  send("show\n");
  send("SHO");
  send("");
  send("SHOW and more...");
  EXPECT_TRUE(shows_reach(1));
  send("SHOW\n");
  EXPECT_TRUE(shows_reach(2));
}

TEST_F(SilentListenerThread, a_silent_connection_does_not_hold_up_a_later_hand_over) {
  Socket silent;
  ASSERT_TRUE(connect_to(silent, port));
  send("SHOW\n");
  EXPECT_TRUE(shows_reach(1));
}

// A start while the running copy is closing: the copy resets the request and takes no more, but
// holds the address until its process ends; the newcomer waits for that and then claims the
// address itself, instead of ending with no window anywhere.
TEST(SingleInstance, a_start_while_the_copy_closes_waits_for_its_end_and_claims_the_address) {
  const std::uint16_t port = free_port();
  InstanceClaim first = acquire_single_instance(address_text(port));
  ASSERT_TRUE(std::holds_alternative<InstanceListener>(first));

  std::atomic<int> asked{0};
  std::promise<std::optional<InstanceListener>> handed_back;
  std::thread closing_copy([&] {
    handed_back.set_value(single_instance_listener(std::move(std::get<InstanceListener>(first)),
                                                   [&] {
                                                     ++asked;
                                                     return ShowAnswer::closing;
                                                   },
                                                   {10ms, kavro::testing::kGenerousLimit}));
  });
  std::promise<InstanceClaim> claimed;
  std::thread newcomer([&] {
    claimed.set_value(acquire_single_instance(
        address_text(port), {kavro::testing::kGenerousLimit, nullptr, kavro::testing::kHang,
                             kavro::testing::kGenerousLimit}));
  });

  // The copy answered that it is closing and still holds the address, as a process that has not
  // ended yet does.
  std::optional<InstanceListener> held = handed_back.get_future().get();
  closing_copy.join();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->port(), port);
  // Its process ends: the address is free.
  held.reset();

  InstanceClaim claim = claimed.get_future().get();
  newcomer.join();
  auto* listener = std::get_if<InstanceListener>(&claim);
  ASSERT_NE(listener, nullptr) << "the newcomer ended instead of starting in the copy's place";
  EXPECT_EQ(listener->port(), port);
  EXPECT_EQ(asked.load(), 1);
}

// Starts while a copy closes for longer than a start waits for an answer: each is told that the
// copy is closing and waits for its end however long it takes, instead of ending with no window
// anywhere; then one of them holds the address and the other hands over to it.
TEST(SingleInstance, starts_during_a_long_close_wait_past_their_answer_wait_for_the_end) {
  ClosingCopy copy;
  const std::uint16_t port = copy.port();

  constexpr auto kAnswerWait = 500ms;
  std::vector<std::future<InstanceClaim>> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(std::async(std::launch::async, [&] {
      return acquire_single_instance(
          address_text(port),
          {kavro::testing::kGenerousLimit, nullptr, kAnswerWait, kavro::testing::kGenerousLimit});
    }));
  }
  const auto ended = [&] {
    return std::ranges::any_of(newcomers, [](const auto& newcomer) {
      return newcomer.wait_for(0s) == std::future_status::ready;
    });
  };
  // Each holds a connection open for twice its answer wait: past where a start that waited only
  // for an answer would have given up.
  kavro::testing::ConnectionWatch connections(::getpid(), port);
  EXPECT_TRUE(kavro::testing::eventually(
      [&] { return ended() || connections.open_for(2 * kAnswerWait) == newcomers.size(); }));
  EXPECT_FALSE(ended()) << "a start ended while the copy was closing";

  // Its process ends: the listener, then the connections it kept.
  copy.end();
  std::vector<InstanceClaim> claims;
  for (auto& newcomer : newcomers)
    claims.push_back(newcomer.get());
  const auto holders = std::ranges::count_if(claims, [&](const InstanceClaim& claim) {
    const auto* listener = std::get_if<InstanceListener>(&claim);
    return listener != nullptr && listener->port() == port;
  });
  const auto handed_over = std::ranges::count_if(
      claims, [](const InstanceClaim& claim) { return std::holds_alternative<HandedOver>(claim); });
  EXPECT_EQ(holders, 1) << "no start, or two, in the copy's place";
  EXPECT_EQ(handed_over, 1);
}

// A copy that hangs in its end (a teardown that never returns) would keep every start waiting
// and showing nothing: past its wait the start ends, and says why.
TEST(SingleInstance, a_start_ends_with_a_message_when_the_closing_copy_outlasts_its_wait) {
  ClosingCopy copy;
  std::ostringstream errors;
  const InstanceClaim claim = start_beside(
      copy, {kavro::testing::kGenerousLimit, &errors, kavro::testing::kGenerousLimit, 300ms});
  EXPECT_TRUE(std::holds_alternative<EarlierCopyStillClosing>(claim));
  EXPECT_EQ(errors.str(), std::string(kEarlierCopyClosing) + "\n");
}

// Any local process can connect to a closing copy, and each connection it keeps holds one of its
// descriptors: it keeps only so many and resets the rest, and a start among the rest goes on
// trying until its wait is over, then says why it ends.
TEST(SingleInstance, a_closing_copy_resets_the_connections_past_those_it_keeps) {
  InstanceListenerOptions options{10ms, kavro::testing::kGenerousLimit};
  options.kept_while_closing = 2;
  ClosingCopy copy(options);
  std::vector<Socket> waiting(3);
  for (const Socket& start : waiting) {
    ASSERT_TRUE(connect_to(start, copy.port()));
    ::shutdown(start.fd, SHUT_WR);
  }
  // Taken in order: the third is past those it keeps.
  EXPECT_TRUE(reset_by_copy(waiting[2].fd));
  EXPECT_TRUE(kept_open(waiting[0].fd));
  EXPECT_TRUE(kept_open(waiting[1].fd));

  std::ostringstream errors;
  const InstanceClaim claim = start_beside(
      copy, {kavro::testing::kGenerousLimit, &errors, kavro::testing::kGenerousLimit, 300ms});
  EXPECT_TRUE(std::holds_alternative<EarlierCopyStillClosing>(claim))
      << "a start found no place and did not say why it ended";
  EXPECT_EQ(errors.str(), std::string(kEarlierCopyClosing) + "\n");
}

// A closing copy whose descriptors run out waits for one and goes on holding the address: a
// start meanwhile waits for its end, and only then takes the address, instead of opening a
// window beside a copy that has not ended.
TEST(SingleInstance, a_closing_copy_out_of_descriptors_holds_the_address_until_it_has_ended) {
  shell::testing::AcceptFaults accepts;
  ClosingCopy copy({10ms, kavro::testing::kGenerousLimit}, &accepts);
  ASSERT_EQ(copy.install_error(), "");
  // The waiting starts' ends of their connections, opened before the limit comes down.
  constexpr std::size_t kRoom = 4;
  std::vector<Socket> waiting(kRoom + 1);
  {
    kavro::testing::DescriptorLimit limit(kRoom);
    ASSERT_TRUE(limit.lowered());
    for (const Socket& start : waiting) {
      ASSERT_TRUE(connect_to(start, copy.port()));
      ::shutdown(start.fd, SHUT_WR);
    }
    // The copy takes connections until no descriptor is left; the next accept that begins fails
    // for want of one, and once a further one has begun, the copy has gone on after that failure.
    ASSERT_TRUE(kavro::testing::eventually(
        [&] { return kavro::testing::DescriptorLimit::used_up() || copy.loop_ended(); }));
    const std::size_t calls = accepts.calls();
    EXPECT_TRUE(kavro::testing::eventually(
        [&] { return accepts.calls() >= calls + 2 || copy.loop_ended(); }));
    EXPECT_FALSE(copy.loop_ended()) << "the copy gave up the address for want of a descriptor";
  }

  std::atomic<bool> copy_ended{false};
  auto newcomer = std::async(std::launch::async, [&] {
    InstanceClaim claim = acquire_single_instance(
        address_text(copy.port()), {kavro::testing::kGenerousLimit, nullptr,
                                    kavro::testing::kGenerousLimit, kavro::testing::kHang});
    return std::make_pair(std::move(claim), copy_ended.load());
  });
  // Until the start waits for the end, on a connection of its own beside the test's.
  EXPECT_TRUE(kavro::testing::eventually([&] {
    return newcomer.wait_for(0s) == std::future_status::ready ||
           kavro::testing::loopback_connections(::getpid(), copy.port()).size() > waiting.size();
  }));
  copy_ended = true;
  copy.end();
  auto [claim, after_end] = newcomer.get();
  const auto* listener = std::get_if<InstanceListener>(&claim);
  ASSERT_NE(listener, nullptr) << "the start ended instead of starting in the copy's place";
  EXPECT_EQ(listener->port(), copy.port());
  EXPECT_TRUE(after_end) << "a start took the address while the closing copy still ran";
}

// A copy that takes the request closes the connection at once, and the newcomer ends.
TEST_F(ListenerThread, a_start_handed_over_to_a_running_copy_ends_once_the_copy_took_it) {
  std::ostringstream errors;
  InstanceClaim second = acquire_single_instance(
      address_text(port), {kavro::testing::kGenerousLimit, &errors, kavro::testing::kHang});
  EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
  EXPECT_TRUE(shows_reach(1));
  EXPECT_EQ(errors.str(), "");
}

} // namespace
} // namespace kavro::shell
