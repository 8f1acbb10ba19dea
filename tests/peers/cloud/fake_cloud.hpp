#pragma once

// The cloud service as the host's signaling connection sees it: an HTTP/1.1 and WebSocket server
// on 127.0.0.1, plain or TLS, that upgrades "/api/v1/ws/host" only for the configured host
// credential and records every upgrade and frame. It runs on a thread of its own; tests drive it
// from theirs and wait on what it recorded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::peers {

struct CloudTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class CloudRoutes;

struct FakeCloudOptions {
  std::string credential;
  std::optional<CloudTls> tls;
};

struct CloudUpgrade {
  std::string target;
  std::string authorization; // the header as received, empty when absent
  bool accepted = false;
};

struct CloudFrame {
  bool text = false;
  std::string bytes;
};

class FakeCloud {
public:
  explicit FakeCloud(FakeCloudOptions options);
  // With the REST routes; without them every request that is no upgrade is refused.
  FakeCloud(FakeCloudOptions options, std::shared_ptr<CloudRoutes> routes);
  // On a fixed port of 127.0.0.1 (443 for runs that map the built-in host to loopback).
  FakeCloud(FakeCloudOptions options, std::shared_ptr<CloudRoutes> routes, std::uint16_t port);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/api/v1/ws/host", or wss with TLS.
  std::string url() const;

  // Each waits until the record holds that much and returns it; false or short after a limit
  // far beyond any busy machine's need.
  std::vector<CloudUpgrade> wait_upgrades(std::size_t count);
  std::vector<CloudFrame> wait_frames(std::size_t connection, std::size_t count);
  bool wait_ended(std::size_t connection);
  std::vector<CloudUpgrade> upgrades() const;
  std::size_t connections() const;

  // To an accepted connection (counted from 0, in order of acceptance).
  void send_text(std::size_t connection, std::string text);
  // A WebSocket ping, the cloud's heartbeat, which the host's connection answers by itself.
  void ping(std::size_t connection);
  // Waits until that many pongs came back on the connection; false after the limit.
  bool wait_pongs(std::size_t connection, std::size_t count);
  void close(std::size_t connection);
  void reset(std::size_t connection);

  // WebSocket faults, each for the next `count` upgrade requests or accepted connections.
  // Refused upgrades get 401 whatever their credential.
  void refuse_next_upgrades(std::size_t count);
  // The upgrade request is read and never answered.
  void hang_next_upgrades(std::size_t count);
  // Accepted, then never read: pings go unanswered and the host's writes back up, until
  // resume_reading().
  void stop_reading_next(std::size_t count);
  void resume_reading(std::size_t connection);

  struct State; // what the server's thread shares with the test's

private:
  std::shared_ptr<State> state_;
};

} // namespace kavro::peers
