#pragma once

// The provider peer as a child process of a test: started with a script, stopped when dropped,
// its listening addresses and its record of requests read back.

#include "ai/transport/client.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/base64.hpp"
#include "tests/peers/cloud/test_ca.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
    process_.emplace(std::move(args), listens.size(),
                     folder / ("provider_peer-" + std::to_string(counter()) + ".log"));
  }

  // "127.0.0.1:40123" of the listener at that position.
  const std::string& address(std::size_t index = 0) const { return process_->address(index); }
  std::string port(std::size_t index = 0) const { return process_->port(index); }

  // One JSON object per request read so far.
  std::vector<json::Value> records() const { return kavro::testing::read_json_lines(record_); }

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
  std::optional<kavro::testing::PeerProcess> process_;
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

// The values of a recorded request's header, any case of its name, joined by ",".
inline std::string recorded_header(const json::Value& record, std::string_view name) {
  std::string found;
  for (const json::Value& pair : record["headers"]) {
    if (ascii_lowered(pair[0].get<std::string>()) == ascii_lowered(name))
      found += (found.empty() ? "" : ",") + pair[1].get<std::string>();
  }
  return found;
}

// The routes of a provider peer's script: a request's method and path, and the reply the peer
// gives it.
struct PeerRoutes {
  // A text reply with that status.
  static json::Value route(std::string method, std::string path, std::string body,
                           int status = 200) {
    return {{"method", std::move(method)},
            {"path", std::move(path)},
            {"status", status},
            {"body", std::move(body)}};
  }
  // Bytes that are no UTF-8 text, which travel to the peer in Base64; the reply's status is 200.
  static json::Value binary_route(std::string method, std::string path, std::string_view bytes) {
    return {{"method", std::move(method)},
            {"path", std::move(path)},
            {"body_base64", text::encode_base64(bytes)}};
  }
};

using kavro::testing::add_test_addresses;

} // namespace kavro::ai::testing
