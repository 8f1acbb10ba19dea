#pragma once

// What the command tests share: invocations as the desktop bridge builds them, a collector of
// replies that a test can wait on (replies of task commands come from runtime threads), and a
// bridge over a registry of the test's own on a small runtime.

#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "shell/commands/command_bridge.hpp"
#include "shell/commands/command_registry.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/serial_lane.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::shell::testing {

inline constexpr std::string_view kAppOrigin = "http://app.kavro.localhost";

// Replies in the order they arrive, each with the command it answers.
class ReplyLog {
public:
  struct Entry {
    std::string command;
    Reply reply;
  };

  ReplyChannel channel_for(std::string command) {
    return [this, command = std::move(command)](Reply reply) {
      std::lock_guard lock(mutex_);
      entries_.push_back(Entry{command, std::move(reply)});
      arrived_.notify_all();
    };
  }

  // Waits until `count` replies have arrived, at most `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = kavro::testing::kHang) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // The one reply; fails the test when there is not exactly one.
  Reply only() const {
    auto all = entries();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Reply{} : all.front().reply;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
};

inline Invocation invocation(std::string command, std::string args_json, ReplyLog& replies,
                             InvocationSender sender = {std::string(kAppOrigin), true}) {
  Invocation call;
  call.command = command;
  call.payload = Payload::json_text(std::move(args_json));
  call.sender = std::move(sender);
  call.reply = replies.channel_for(std::move(command));
  return call;
}

// The text of a failure reply (a JSON string), or "<ok: ...>" for a success.
inline std::string error_text(const Reply& reply) {
  if (reply.ok)
    return "<ok: " + reply.json + ">";
  auto value = json::parse(reply.json);
  if (!value || !value->is_string())
    return "<not a JSON string: " + reply.json + ">";
  return value->get<std::string>();
}

inline Reply failure(std::string_view text) {
  return Reply::failure(text);
}
inline Reply success(std::string json) {
  return Reply::success(std::move(json));
}

class CommandHarness : public ::testing::Test {
protected:
  // Invokes through the whole bridge and waits for its reply.
  Reply call(std::string command, std::string args_json = "{}") {
    ReplyLog replies;
    bridge().invoke(invocation(std::move(command), std::move(args_json), replies));
    EXPECT_TRUE(replies.wait_for(1));
    return replies.only();
  }

  CommandBridge bridge(EndpointCheck endpoint_present = [] { return true; }) {
    return CommandBridge(Dispatcher(registry, app, runtime, lane),
                         BridgeOptions{std::string(kAppOrigin), std::move(endpoint_present)});
  }

  kavro::testing::FakeAppHandle app;
  CommandRegistry registry;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  // Stopped first: its jobs refer to the registry and the handle.
  SerialLane lane;
};

} // namespace kavro::shell::testing
