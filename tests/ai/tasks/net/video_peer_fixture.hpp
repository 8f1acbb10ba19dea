/*
 * Gives the task tests a ready mapping, adapters aimed at a peer listener, and a temporary folder
 * with transport settings. A test starts its peer first, because the adapter's base address needs
 * the port, and then passes the mapping to peer_adapter.
 */
#pragma once

// The video task calls against the provider peer: adapters on the peer's loopback origin with
// local AI allowed, and short limits.

#include "ai/tasks/adapters.hpp"
#include "core/json/record.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::ai::testing {

class VideoPeerTest : public async::testing::AsyncTest, public PeerRoutes {
protected:
  VideoPeerTest() {
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  // The extra text is spliced in before the closing brace, so it must be empty or start with a
  // comma, as in ,"errorPointer":"/err".
  static GenericVideoConfig peer_task_mapping(std::string_view extra = "") {
    auto config = json::read_record<GenericVideoConfig>(
        R"({"submitEndpoint":"tasks","statusEndpoint":"tasks/{id}",)"
        R"("cancelEndpoint":"tasks/{id}/cancel","idPointer":"/id","statusPointer":"/status",)"
        R"("resultPointer":"/video/url","modelField":"model","promptField":"prompt",)"
        R"("ratioField":"ratio","durationField":"duration")" +
        std::string(extra) + "}");
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
    return *config;
  }

  // The base path is /api, so the mapping's tasks/{id} becomes /api/tasks/t1 for id t1. The fixed
  // key and the model m1 reappear in the tests' expected headers and bodies. Permission is applied
  // after building, since a new adapter has none.
  VideoAdapter peer_adapter(const ProviderPeer& peer, std::string_view adapter_id,
                            std::optional<GenericVideoConfig> config = std::nullopt,
                            std::size_t listener = 0) const {
    auto adapter = build_video_adapter(origin(peer, listener) + "/api", "sk-peer-key", "m1",
                                       adapter_id, std::move(config));
    EXPECT_TRUE(adapter.has_value()) << (adapter ? "" : adapter.error().message);
    return apply_adapter_settings(std::move(*adapter), {{"allowLocalAi", true}});
  }

  static std::string origin(const ProviderPeer& peer, std::size_t listener = 0) {
    return "http://127.0.0.1:" + peer.port(listener);
  }

  static std::string header_of(const json::Value& record, std::string_view name) {
    return recorded_header(record, name);
  }

  kavro::testing::TempFolder temp;
  TransportSettings settings;
};

} // namespace kavro::ai::testing
