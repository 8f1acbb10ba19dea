// A test peer never outlives the process that started it: not when that process is killed, not
// when the thread that started it ends, and not when the starter was gone before the peer could
// arm its death signal. A peer that does not come up says why in the failure.
#include "tests/core/process/process_test_support.hpp"
#include "tests/peers/die_with_parent.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_folder.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kavro::peers {
namespace {

using namespace std::chrono_literals;
using process::testing::eventually;

// Only a hang reaches it: a loaded machine may take long to start or end a program.
constexpr auto kHang = 60s;

std::vector<std::string> provider_arguments(const kavro::testing::TempFolder& folder) {
  kavro::testing::write_file(folder / "script.json", "[]");
  return {(kavro::testing::binary_dir() / "tests/peers/provider_peer").string(),
          "--listen",
          "127.0.0.1:0",
          "--script",
          (folder / "script.json").string(),
          "--record",
          (folder / "record.jsonl").string()};
}

// The status line of the peer's answer to one request, read by the peer's own code: a peer that a
// signal is about to end never gets to write one. Empty when nothing came.
std::string status_line(const std::string& port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{.tv_sec = std::chrono::seconds(kHang).count(), .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  const std::string request = "GET /alive HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[256];
    for (ssize_t got; answer.find("\r\n") == std::string::npos &&
                      (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(socket);
  return answer.substr(0, answer.find("\r\n"));
}

// Forks a starter that runs `start` (the pid of what it started its result) and then waits,
// kills the starter, and waits for what it started: its wait status, nothing when it lived on.
std::optional<int> status_once_its_starter_is_killed(const std::function<pid_t()>& start) {
  // The orphan comes back to this process, which can then tell what ended it.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t starter = ::fork();
  if (starter < 0) {
    ADD_FAILURE() << "no fork";
    return std::nullopt;
  }
  if (starter == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
      const pid_t pid = start();
      if (::write(report[1], &pid, sizeof pid) != sizeof pid)
        ::_exit(1);
      for (;;)
        ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(report[1]);
  pid_t started = -1;
  const bool reported = ::read(report[0], &started, sizeof started) == sizeof started;
  ::close(report[0]);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  if (!reported) {
    ADD_FAILURE() << "the starter started nothing";
    return std::nullopt;
  }
  int status = 0;
  if (eventually([&] { return ::waitpid(started, &status, WNOHANG) == started; }, kHang))
    return status;
  ::kill(started, SIGKILL);
  ::waitpid(started, nullptr, 0);
  return std::nullopt;
}

TEST(PeerLifetime, a_peer_is_killed_with_the_process_that_started_it) {
  kavro::testing::TempFolder folder;
  const auto arguments = provider_arguments(folder);
  struct Case {
    const char* name;
    std::function<pid_t()> start;
  };
  const std::vector<Case> cases{
      // Left to the process's end on purpose: only the starter's death may end it.
      {"a test peer",
       [&] { return (new kavro::testing::PeerProcess(arguments, 1, folder / "peer.log"))->pid(); }},
      // A program that arms no death signal of its own, as Chromium or adb.
      {"a program of the system",
       [&] {
         return kavro::testing::start_peer(
                    {.argv = {"/bin/sleep", "600"}, .log = folder / "sleep.log"})
             .pid;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = status_once_its_starter_is_killed(c.start);
    ASSERT_TRUE(status) << "it outlived its starter";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  }
}

TEST(PeerLifetime, a_peer_started_from_a_thread_that_ends_lives_on) {
  kavro::testing::TempFolder folder;
  std::optional<kavro::testing::PeerProcess> peer;
  pid_t worker = -1;
  std::thread([&] {
    worker = ::gettid();
    peer.emplace(provider_arguments(folder), 1, folder / "peer.log");
  }).join();
  ASSERT_TRUE(peer);
  // The thread's task is released only after the death signals of its children were sent.
  ASSERT_TRUE(eventually(
      [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(worker)); },
      kHang));
  EXPECT_EQ(status_line(peer->port()), "HTTP/1.1 404 Not Found")
      << kavro::testing::log_tail(folder / "peer.log");
}

TEST(PeerLifetime, a_peer_whose_starter_is_already_gone_ends_at_once) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0)
    ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  kavro::testing::TempFolder folder;
  process::Command command{.program = kavro::testing::binary_dir() / "tests/peers/provider_peer"};
  command.args = provider_arguments(folder);
  command.args.erase(command.args.begin());
  command.environment.set(kStarterVariable, std::to_string(gone));
  const auto ran = process::run_blocking(std::move(command), {.timeout = kHang});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->status, process::ExitStatus::killed(SIGKILL));
  EXPECT_EQ(ran->standard_output.bytes, "") << "it must not have started listening";
  EXPECT_EQ(ran->standard_error.bytes,
            "the process that started this peer (" + std::to_string(gone) + ") is gone\n");
}

// What a peer printed on its way out is the failure's message, since the test's own output
// never sees it.
TEST(PeerLifetime, a_peer_that_does_not_start_or_listen_fails_with_the_end_of_its_log) {
  kavro::testing::TempFolder folder;
  const auto message = [&](std::vector<std::string> arguments) -> std::string {
    try {
      kavro::testing::PeerProcess peer(std::move(arguments), 1, folder / "peer.log");
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
    return "started";
  };
  const std::string provider =
      (kavro::testing::binary_dir() / "tests/peers/provider_peer").string();
  EXPECT_EQ(message({provider, "--bogus"}),
            provider + " did not listen; its log:\n  provider_peer: unknown argument --bogus");
  EXPECT_EQ(message({(folder / "missing").string()}),
            (folder / "missing").string() + " did not start: No such file or directory");
}

} // namespace
} // namespace kavro::peers
