#pragma once

// The provider peer as a child process of a test: started with a script, stopped when dropped,
// its listening addresses and its record of requests read back.

#include "ai/transport/client.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "peers/cloud/test_ca.hpp"
#include "support/build_paths.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavro::ai::testing {

class ProviderPeer {
public:
  ProviderPeer(const std::filesystem::path& folder, const json::Value& script,
               const std::vector<std::string>& listens,
               const std::optional<peers::TestLeaf>& tls = std::nullopt)
      : record_(folder / ("record-" + std::to_string(++counter()) + ".jsonl")) {
    const auto script_path = folder / ("script-" + std::to_string(counter()) + ".json");
    std::ofstream(script_path) << json::write_compact(script);
    std::vector<std::string> args = {
        (kavro::testing::binary_dir() / "tests/peers/provider_peer").string()};
    for (const std::string& listen : listens) {
      args.push_back("--listen");
      args.push_back(listen);
    }
    if (tls) {
      args.push_back("--tls");
      args.push_back(tls->certificate.string());
      args.push_back(tls->key.string());
    }
    args.insert(args.end(), {"--script", script_path.string(), "--record", record_.string()});
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0)
      throw std::runtime_error("provider_peer did not start");
    FILE* lines = ::fdopen(out[0], "r");
    char line[256];
    while (listening_.size() < listens.size() && std::fgets(line, sizeof line, lines) != nullptr) {
      std::string text(line);
      if (text.starts_with("listening ")) {
        text = text.substr(10);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
          text.pop_back();
        listening_.push_back(text);
      }
    }
    std::fclose(lines);
    if (listening_.size() != listens.size())
      throw std::runtime_error("provider_peer did not listen");
  }
  ProviderPeer(const ProviderPeer&) = delete;
  ProviderPeer& operator=(const ProviderPeer&) = delete;
  ~ProviderPeer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // "127.0.0.1:40123" of the listener at that position.
  const std::string& address(std::size_t index = 0) const { return listening_.at(index); }
  std::string port(std::size_t index = 0) const {
    const std::string& text = address(index);
    return text.substr(text.rfind(':') + 1);
  }

  // One JSON object per request read so far.
  std::vector<json::Value> records() const {
    std::ifstream in(record_, std::ios::binary);
    std::vector<json::Value> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (auto value = json::parse(line))
        lines.push_back(std::move(*value));
    }
    return lines;
  }

  static std::string body_of(const json::Value& record) {
    const auto bytes = text::decode_base64(record["body"].get<std::string>());
    return std::string(bytes->begin(), bytes->end());
  }

private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  std::filesystem::path record_;
  pid_t pid_ = -1;
  std::vector<std::string> listening_;
};

// "200 body" of a reply read whole within the limit, or the error text of the send or the read.
inline boost::asio::awaitable<std::string>
reply_text(boost::asio::awaitable<Result<http::Response>> sending,
           std::uint64_t limit = kTextReplyLimit) {
  auto response = co_await std::move(sending);
  if (!response)
    co_return response.error().message;
  auto body = co_await read_provider_response(*response, limit);
  co_return std::to_string(response->status()) + " " + (body ? *body : body.error().message);
}

// A network namespace with the public addresses 5.6.7.8 and 2a00:1::1 and the private address
// 10.1.2.3 on its loopback; tests that need them skip outside one.
inline bool add_test_addresses() {
  if (!kavro::testing::only_loopback_network())
    return false;
  return std::system("ip addr replace 5.6.7.8/32 dev lo && ip addr replace 10.1.2.3/32 dev lo && "
                     "ip -6 addr replace 2a00:1::1/128 dev lo nodad") == 0;
}

} // namespace kavro::ai::testing
