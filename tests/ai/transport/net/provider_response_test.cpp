// The whole-body reader of provider replies at the edges of its limit.
#include "ai/transport/client.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

using namespace std::chrono_literals;
using kavro::ai::testing::ProviderPeer;

// Reads one scripted reply per call, with the byte limit as a parameter, so the same route can be
// tried under several limits.
class AiProviderResponse : public async::testing::AsyncTest {
protected:
  // Both timeouts are replaced so that a slow machine does not end a read with a timeout text
  // where a size text is expected.
  AiProviderResponse() {
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  // "200 body" or "200 error text" of a GET read with `limit`.
  std::string read(const ProviderPeer& peer, const std::string& path, std::uint64_t limit) {
    return run(testing::reply_text(
        send_ai_request(PreparedRequest::make(
                            "GET", *url::Url::parse("http://127.0.0.1:" + peer.port() + path), {}),
                        NetworkPermissions{.allow_local_ai = true}, settings),
        limit));
  }

  kavro::testing::TempFolder temp;
  TransportSettings settings;
};

TEST_F(AiProviderResponse, empty_bodies_pass_any_limit_and_the_size_text_names_30_mb_always) {
  // 2 * 1024 * 1024 bytes. The generated bodies are 3,145,728 bytes, 1 MiB over it.
  const std::uint64_t two_mib = 2'097'152;
  ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {json::Value{{"path", "/empty"}, {"repeat", true}},
           json::Value{{"path", "/empty-chunked"}, {"chunks", json::Value::array()}},
           json::Value{{"path", "/three-mib"}, {"generate", 3 * 1024 * 1024}},
           json::Value{
               {"path", "/three-mib-chunked"}, {"generate", 3 * 1024 * 1024}, {"no_length", true}},
           // Announces one byte more than it sends: refused before anything is read.
           json::Value{{"path", "/announced"}, {"body", "abc"}, {"content_length", 4}}}),
      {"127.0.0.1:0"});
  // An empty body fits even a limit of 0, whether it is sent plainly or as an empty list of
  // chunks. "/empty" is asked for twice, which is why its route repeats.
  EXPECT_EQ(read(peer, "/empty", 0), "200 ");
  EXPECT_EQ(read(peer, "/empty", two_mib), "200 ");
  EXPECT_EQ(read(peer, "/empty-chunked", 0), "200 ");
  // The 200 stays in front of the error because the status arrived with the headers and only the
  // body was refused.
  EXPECT_EQ(read(peer, "/three-mib", two_mib), "200 " + std::string(kProviderResponseTooLarge));
  // No length is announced here, so the excess can only be found by counting while reading.
  EXPECT_EQ(read(peer, "/three-mib-chunked", two_mib),
            "200 " + std::string(kProviderResponseTooLarge));
  // The 3 bytes sent would fit the limit of 3, so the refusal must come from the announced 4. The
  // text is the same as for the 2 MiB limit.
  EXPECT_EQ(read(peer, "/announced", 3), "200 " + std::string(kProviderResponseTooLarge));
}

} // namespace
} // namespace kavro::ai
