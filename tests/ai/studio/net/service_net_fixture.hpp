#pragma once

// The AI service's provider-facing commands against the provider peer: the service fixture's
// root, keys and clock, connections stored for the peer's loopback address, and the commands
// dispatched as the front end calls them.

#include "ai/commands/ai_commands.hpp"
#include "ai/studio/provider_store.hpp"
#include "copycheck/copycheck_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace kavro::ai::testing {

class AiServiceNetFixture : public AiServiceFixture {
protected:
  AiServiceNetFixture() {
    environment.transport.connect_timeout = kavro::testing::kGenerousLimit;
    environment.transport.total_timeout = kavro::testing::kGenerousLimit;
    EXPECT_TRUE(register_ai_commands(registry, environment));
    EXPECT_TRUE(copycheck::register_copycheck_commands(registry, copy_context));
  }

  // A text connection to the peer on loopback, stored with `key` (empty: none).
  ProviderProfile store_connection(const ProviderPeer& peer, std::string protocol,
                                   std::string key = "sk-canary-7f3a",
                                   json::Value metadata = json::Value::object()) {
    ProviderProfile profile;
    profile.id = Uuid::new_v4().to_string();
    profile.name = "Peer " + protocol;
    profile.protocol = std::move(protocol);
    profile.base_url = "http://127.0.0.1:" + peer.port();
    profile.text_model = "m1";
    profile.capabilities = {"text"};
    metadata["allowLocalAi"] = true;
    profile.model_metadata = std::move(metadata);
    auto saved = save_provider_profile(profile, key, environment);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return profile;
  }

  // The command's reply: its JSON on success, else its error text.
  struct Answer {
    bool ok = false;
    std::string text;
  };
  Answer call(std::string name, const json::Value& args) {
    const shell::Reply reply =
        kavro::testing::start_command(registry, app, runtime, lane, std::move(name),
                                      json::write_compact(args))
            .get();
    if (reply.ok)
      return {true, reply.json};
    auto text = json::parse(reply.json);
    return {false, text ? text->get<std::string>() : reply.json};
  }
  // The text a command answered (a JSON string), or its error text.
  std::string text_of(std::string name, const json::Value& args) {
    const Answer answer = call(std::move(name), args);
    if (!answer.ok)
      return answer.text;
    auto text = json::parse(answer.text);
    return text && text->is_string() ? text->get<std::string>() : answer.text;
  }

  static std::string header_of(const json::Value& record, std::string_view name) {
    for (const json::Value& pair : record["headers"]) {
      if (pair[0].get<std::string>() == name)
        return pair[1].get<std::string>();
    }
    return "<absent>";
  }

  // The copy-check tool over the fixture's root and environment.
  copycheck::CopyCheckContext copy_context{root_slot, environment};
  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
};

} // namespace kavro::ai::testing
