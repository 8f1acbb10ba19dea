// What the cloud client takes of a reply's body from a server that never ends one: of a failed
// reply nothing, of a successful one at most its bound, past which the call fails with its text.
// The peer streams until the client leaves (or a cap far beyond the bound), so what it sent tells
// whether the bound or the cap stopped the body.
#include "tests/cloud/loopback/cloud_fixture.hpp"
#include "tests/core/async/support.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>

namespace kavro::cloud {
namespace {

using async::testing::block_on;
namespace asio = boost::asio;

// More than the client's and the peer's socket buffers hold on loopback, however the kernel
// tunes them: what the peer may have written that the client never read.
constexpr std::uint64_t kSocketBuffers = 64ULL * 1024 * 1024;
static_assert(kMaxReplyBodyBytes + kSocketBuffers < peers::kEndlessBodyCap);

class CloudReplyBody : public testing::CloudFixture {
protected:
  Result<CloudReply> post_register() {
    auto url = url::Url::parse(origin() + std::string(peers::kRegisterRoute));
    EXPECT_TRUE(url);
    auto work = [](url::Url url,
                   CloudClientSettings settings) -> asio::awaitable<Result<CloudReply>> {
      CloudClient client(co_await asio::this_coro::executor, std::move(settings));
      co_return co_await client.post(url, {}, std::string("{}"));
    };
    return block_on(runtime_, work(std::move(*url), client_settings()));
  }
};

TEST_F(CloudReplyBody, an_endless_body_is_read_to_its_bound_only_of_a_successful_reply) {
  struct Case {
    int status;
    // The body error of the reply, none when the body was not read or read whole.
    std::optional<std::string_view> body_error;
    // The most of the body the peer may have got out before the client left.
    std::uint64_t most_sent;
  };
  const Case cases[] = {
      {200, kReplyTooLarge, kMaxReplyBodyBytes + kSocketBuffers},
      {201, kReplyTooLarge, kMaxReplyBodyBytes + kSocketBuffers},
      // A failed reply is answered by its status alone.
      {500, std::nullopt, kSocketBuffers},
      {401, std::nullopt, kSocketBuffers},
  };
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    peers::ScriptedReply endless;
    endless.status = c.status;
    endless.headers = {{"Content-Type", "application/json"}};
    endless.endless_body = true;
    routes_->script(peers::kRegisterRoute, endless);

    auto reply = post_register();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body_error, c.body_error);
    EXPECT_LE(reply->body.size(), c.body_error ? kMaxReplyBodyBytes : 0);

    const auto bodies = routes_->wait_endless_bodies(++ended);
    ASSERT_EQ(bodies.size(), ended);
    EXPECT_TRUE(bodies.back().client_left) << "the peer's cap ended the body, not the client";
    EXPECT_LE(bodies.back().sent, c.most_sent);
  }
}

TEST_F(CloudReplyBody,
       a_body_up_to_its_bound_is_read_whole_and_an_announced_longer_one_not_at_all) {
  const std::string whole(kMaxReplyBodyBytes, 'a');
  routes_->script(peers::kRegisterRoute, {201, {}, whole});
  auto read = post_register();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->body_error, std::nullopt);
  EXPECT_EQ(read->body, whole);

  routes_->script(peers::kRegisterRoute, {201, {}, whole + "a"});
  auto refused = post_register();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->body_error, kReplyTooLarge);
  EXPECT_TRUE(refused->body.empty());
}

} // namespace
} // namespace kavro::cloud
