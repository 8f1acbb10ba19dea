#pragma once

// The connections a process holds open to a port of 127.0.0.1, as the kernel lists them, for the
// tests that watch a program wait on one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <system_error>

namespace kavro::testing {

// The sockets of `pid` (as its /proc/PID/fd links read them, "socket:[inode]") connected to
// 127.0.0.1:`port`: established, or half closed by their own side once a request is sent.
inline std::set<std::string> loopback_connections(pid_t pid, std::uint16_t port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char remote_address[16];
  std::snprintf(remote_address, sizeof remote_address, "0100007F:%04X", port);
  std::set<std::string> connected;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (remote == remote_address && (state == "01" || state == "04" || state == "05"))
      connected.insert("socket:[" + inode + "]");
  }
  std::set<std::string> held;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
    if (connected.contains(target))
      held.insert(target);
  }
  return held;
}

// Watches the connections of a process to a port, to tell how long one of them has been open:
// at least since it was first seen.
class ConnectionWatch {
public:
  ConnectionWatch(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}

  // Looks again; how many of the connections open now were first seen `span` ago or earlier.
  std::size_t open_for(std::chrono::milliseconds span) {
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::time_point> open;
    std::size_t long_open = 0;
    for (const std::string& socket : loopback_connections(pid_, port_)) {
      const auto seen = first_seen_.contains(socket) ? first_seen_.at(socket) : now;
      open.emplace(socket, seen);
      if (now - seen >= span)
        ++long_open;
    }
    first_seen_ = std::move(open);
    return long_open;
  }

private:
  pid_t pid_;
  std::uint16_t port_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_seen_;
};

} // namespace kavro::testing
