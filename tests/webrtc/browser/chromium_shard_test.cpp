#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/json/reader.hpp"
#include "support/build_paths.hpp"
#include "webrtc/browser/browser_support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_channels.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc/support.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace kavro::webrtc {
namespace {

using namespace testing;

// The shard host side: answers the page's offer for two phones, then streams the same test
// picture to both and answers a "ping" on the control channel with a "pong" on the file channel.
class ShardHost {
public:
  explicit ShardHost(async::Runtime& runtime) : runtime_(runtime) {}
  ~ShardHost() {
    streaming_ = false;
    if (streamer_.joinable())
      streamer_.join();
    if (shard_)
      block(close_shard_peer(*shard_));
  }

  std::string answer(const std::string& offer) {
    auto accepted = block(accept_shard_offer(offer, {"phone-a", "phone-b"}, {}, kTestGathering));
    if (!accepted)
      return "{}";
    shard_ = accepted->peer;
    async::spawn(runtime_, answer_pings(shard_));
    streamer_ = std::thread([this] { stream(); });
    return accepted->answer_sdp;
  }

private:
  template <class T> T block(boost::asio::awaitable<T> work) {
    return async::testing::block_on(runtime_, std::move(work));
  }

  static boost::asio::awaitable<void> answer_pings(std::shared_ptr<ShardPeer> shard) {
    while (auto message = co_await recv_shard_control_message(*shard)) {
      if (std::string(message->data.begin(), message->data.end()) == "ping") {
        // The file channel may reach the host just after the first control message.
        for (int attempt = 0; attempt < 100; ++attempt) {
          std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g'};
          auto sent = co_await send_shard_reliable_message(*shard, std::move(pong));
          if (sent)
            break;
          co_await async::sleep(50ms);
        }
      }
    }
  }

  void stream() {
    auto units = peers::make_h264_access_units(30);
    std::vector<SampleBytes> samples;
    for (auto& unit : units)
      samples.push_back(std::make_shared<const std::vector<std::uint8_t>>(unit));
    for (std::size_t frame = 0; streaming_ && !samples.empty(); ++frame) {
      for (const char* phone : {"phone-a", "phone-b"}) {
        block(write_shard_video_sample(*shard_, phone, samples[frame % samples.size()], 33ms));
      }
      std::this_thread::sleep_for(33ms);
    }
  }

  async::Runtime& runtime_;
  std::shared_ptr<ShardPeer> shard_;
  std::atomic<bool> streaming_{true};
  std::thread streamer_;
};

class ChromiumViewer : public TransportTest {};

TEST_F(ChromiumViewer, decodes_both_tracks_of_a_two_phone_shard_and_round_trips_data) {
  std::ifstream page_file(kavro::testing::source_dir() / "tests/webrtc/browser/shard_viewer.html");
  std::stringstream page;
  page << page_file.rdbuf();
  ASSERT_FALSE(page.str().empty());

  ShardHost host(runtime_);
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<std::string> result;
  PageServer server([&](const std::string& target, const std::string& body) -> std::string {
    if (target == "/offer")
      return host.answer(body);
    if (target == "/result") {
      std::lock_guard lock(mutex);
      result = body;
      reported.notify_all();
      return "{}";
    }
    return page.str();
  });
  ChromiumProcess browser("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(browser.started());

  std::unique_lock lock(mutex);
  ASSERT_TRUE(reported.wait_for(lock, 60s, [&] { return result.has_value(); }))
      << "the page reported nothing";
  auto report = json::parse(*result);
  ASSERT_TRUE(report) << *result;
  EXPECT_TRUE((*report)["error"].is_null()) << *result;
  ASSERT_EQ((*report)["framesDecoded"].size(), 2U) << *result;
  for (const auto& frames : (*report)["framesDecoded"])
    EXPECT_GT(frames.get<int>(), 0) << *result;
  EXPECT_TRUE((*report)["roundTrip"].get<bool>()) << *result;
  EXPECT_EQ((*report)["streams"], json::Value::parse(R"(["phone-a","phone-b"])")) << *result;
}

} // namespace
} // namespace kavro::webrtc
