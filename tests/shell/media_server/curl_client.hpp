#pragma once

// The media server driven the way a client on this machine reaches it: curl over loopback,
// with the response's status, headers and body read back.

#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kavro::shell::media::testing {

struct CurlResponse {
  int status = 0;
  // Lower-case names.
  std::map<std::string, std::string> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    const auto found = headers.find(name);
    if (found == headers.end())
      return std::nullopt;
    return found->second;
  }
};

// Runs curl with `arguments` before the URL; `folder` holds its output files.
inline CurlResponse curl(const std::filesystem::path& folder, const std::string& url,
                         std::vector<std::string> arguments = {}) {
  const auto headers_file = folder / "curl-headers.txt";
  const auto body_file = folder / "curl-body.bin";
  std::filesystem::remove(headers_file);
  std::filesystem::remove(body_file);
  // -g: braces and brackets in a path are the request's own text, not a curl pattern.
  std::vector<std::string> argv{"curl",
                                "-s",
                                "-g",
                                "--max-time",
                                "20",
                                "-D",
                                headers_file.string(),
                                "-o",
                                body_file.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(url);
  std::vector<char*> pointers;
  for (auto& argument : argv)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::execvp("curl", pointers.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);

  CurlResponse response;
  std::istringstream lines(kavro::testing::read_file(headers_file));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.starts_with("HTTP/")) {
      response.headers.clear();
      response.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers[name] = value;
  }
  if (std::filesystem::exists(body_file))
    response.body = kavro::testing::read_file(body_file);
  return response;
}

// A raw connection to a loopback port, for what curl hides or cannot do: whether a HEAD answer
// carries a body, a header that never ends, a connection held open without a request.
class LoopbackConnection {
public:
  explicit LoopbackConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection() { ::close(fd_); }

  bool send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Every byte that comes until the server closes the connection (or `limit` passes).
  std::string receive_to_end(std::chrono::seconds limit = std::chrono::seconds(10)) {
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string received;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(got));
    closed_ = got == 0;
    return received;
  }
  // Whether the last receive_to_end ended with the server's close rather than its limit.
  bool closed_by_server() const { return closed_; }
  // What has arrived by now, without waiting.
  std::string received_now() {
    std::string received;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      received.append(buffer, static_cast<std::size_t>(got));
    return received;
  }

private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// Sends `request` as it stands to the loopback port and returns every byte that came back until
// the server closed the connection.
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
  LoopbackConnection connection(port);
  return connection.send(request) ? connection.receive_to_end() : std::string();
}

} // namespace kavro::shell::media::testing
