#pragma once

// A test peer run as a child process: started with its arguments, waited for until it has
// printed one "listening ADDR:PORT" line per listener, killed when dropped; its standard error
// goes to `log`, whose last lines a failure to start shows. Also the addresses that network tests
// put on loopback inside their own namespace.

#include "core/json/reader.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/peer_start.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kavro::testing {

class PeerProcess {
public:
  PeerProcess(std::vector<std::string> args, std::size_t listeners,
              const std::filesystem::path& log) {
    const std::string program = args.front();
    const StartedPeer started =
        start_peer({.argv = std::move(args), .output_pipe = listeners > 0, .log = log});
    pid_ = started.pid;
    if (listeners == 0)
      return;
    FILE* lines = ::fdopen(started.output, "r");
    char line[256];
    while (listening_.size() < listeners && std::fgets(line, sizeof line, lines) != nullptr) {
      std::string text(line);
      if (text.starts_with("listening ")) {
        text = text.substr(10);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
          text.pop_back();
        listening_.push_back(text);
      }
    }
    std::fclose(lines);
    if (listening_.size() != listeners) {
      stop();
      throw std::runtime_error(program + " did not listen; its log:" + log_tail(log));
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  pid_t pid() const { return pid_; }

  // Asks the peer to end (SIGTERM) and waits for it: its exit code, or -1 when a signal ended it.
  int terminate() {
    if (pid_ < 0)
      return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // "127.0.0.1:40123" of the listener at that position.
  const std::string& address(std::size_t index = 0) const { return listening_.at(index); }
  std::string port(std::size_t index = 0) const {
    const std::string& text = address(index);
    return text.substr(text.rfind(':') + 1);
  }

private:
  void stop() {
    if (pid_ < 0)
      return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::vector<std::string> listening_;
};

// One JSON value per line of a peer's record; lines that do not parse (a line still being
// written) are left out.
inline std::vector<json::Value> read_json_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<json::Value> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (auto value = json::parse(line))
      lines.push_back(std::move(*value));
  }
  return lines;
}

// A network namespace with the public addresses 5.6.7.8 and 2a00:1::1 and the private address
// 10.1.2.3 on its loopback; tests that need them skip outside one.
inline bool add_test_addresses() {
  if (!only_loopback_network())
    return false;
  return std::system("ip addr replace 5.6.7.8/32 dev lo && ip addr replace 10.1.2.3/32 dev lo && "
                     "ip -6 addr replace 2a00:1::1/128 dev lo nodad") == 0;
}

} // namespace kavro::testing
