// End to end with headless Chromium as the viewer: its offer reaches the host through the fake
// cloud's signaling, the host's sessions answer it over the same connection, and the phone is the
// simulator behind the real adb server.
#include "core/async/task.hpp"
#include "core/json/value.hpp"
#include "host/signaling/detail/signal_dispatch.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "tests/host/signaling/sessions/session_fixture.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/waiting.hpp"
#include "tests/webrtc/browser/browser_support.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kavro::host::testing {
namespace {

constexpr const char* kCredential = "browser-host-credential";
// Above the data channels' 64 KiB partial delivery point: chunk frames of 81920 bytes.
constexpr std::size_t kUploadSize = 150000;

std::string read_page() {
  std::ifstream file(kavro::testing::source_dir() /
                     "tests/host/signaling/browser/viewer_page.html");
  std::stringstream page;
  page << file.rdbuf();
  return page.str();
}

class ViewerBrowser : public ViewerSessionSimulator {
protected:
  void SetUp() override {
    ViewerSessionSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    decodable_live_video();
    looped_sound();
    parts.endpoint_root = testing::endpoint_at(folder->path());
    cloud = std::make_unique<peers::FakeCloud>(peers::FakeCloudOptions{kCredential, std::nullopt});
    connection = async::spawn(run_signaling_connection(inputs(), connection_options()));
    ASSERT_EQ(cloud->wait_upgrades(1).size(), 1u);
  }
  void TearDown() override {
    // A case that failed before the host ended the session itself: the cloud ends it, as it does
    // when a viewer leaves, before the connection goes.
    if (cloud && !ended_by_host) {
      cloud->send_text(0,
                       json::Value{{"type", "end"}, {"session_id", session_id.to_string()}}.dump());
      EXPECT_TRUE(no_peer_left());
    }
    connection.abort();
    cloud.reset();
    ViewerSessionSimulator::TearDown();
  }

  SignalingInputs inputs() {
    return SignalingInputs{.adb_path = adb_path(),
                           .scrcpy_server_path = server_file(),
                           .runtime = runtime(),
                           .relays = {},
                           .url = cloud->url(),
                           .credential = kCredential};
  }
  SignalingConnectionOptions connection_options() {
    SignalingConnectionOptions options;
    options.origin = cloud->url();
    options.open_limit = kavro::testing::kGenerousLimit;
    DispatchOptions dispatch;
    const auto shard = shard_options();
    dispatch.runners = {
        [](OfferSession session) { return run_peer_session(std::move(session)); },
        [shard](ShardSession session) { return run_shard_stream(std::move(session), shard); },
        [](const HostRuntime&, const std::filesystem::path&) {}};
    dispatch.endpoint_ready = [] { return true; };
    dispatch.merge_relays = [](std::vector<webrtc::IceServer>) {
      return Result<std::vector<webrtc::IceServer>>(std::vector<webrtc::IceServer>{});
    };
    options.handle_signal = signal_dispatcher(std::move(dispatch));
    return options;
  }

  // The first message of this type for the session that the host sent to the cloud after the
  // `seen` messages already looked at.
  std::optional<json::Value> from_host(std::string_view type, const Uuid& session) {
    for (;;) {
      const auto frames = cloud->wait_frames(0, seen + 1);
      if (frames.size() <= seen)
        return std::nullopt;
      auto message = json::Value::parse(frames[seen++].bytes);
      if (message.is_object() && message.value("type", "") == type &&
          message.value("session_id", "") == session.to_string())
        return message;
    }
  }

  // The page's offer as the cloud forwards it, and the host's answer back to the page.
  std::string relay_offer(const std::string& offer, bool shard) {
    json::Value message;
    if (shard) {
      message = json::Value{
          {"type", "shard_offer"},
          {"session_id", session_id.to_string()},
          {"sdp", offer},
          {"devices", json::Value::parse(R"([{"device_id":"device-1","adb_serial":")" + serial +
                                         R"(","can_control":true,"can_upload":true}])")}};
    } else {
      message = json::Value{{"type", "offer"},
                            {"session_id", session_id.to_string()},
                            {"sdp", offer},
                            {"quality", "focus"},
                            {"adb_serial", serial}};
    }
    cloud->send_text(0, message.dump());
    auto answer = from_host(shard ? "shard_answer" : "answer", session_id);
    return answer ? (*answer)["sdp"].get<std::string>() : "{}";
  }

  // Serves the page in `mode` to Chromium until it reports; the report.
  std::optional<json::Value> run_page(const std::string& mode) {
    const std::string page = read_page();
    std::mutex mutex;
    std::condition_variable reported;
    std::optional<std::string> result;
    webrtc::testing::PageServer pages([&](const std::string& target,
                                          const std::string& body) -> std::string {
      if (target == "/offer")
        return relay_offer(body, mode == "shard");
      if (target == "/subscribed") {
        // The phone's clipboard changes once the relay listens to it.
        async::testing::eventually([&] { return events.last("SCRCPY_READER_START") != nullptr; });
        async::testing::eventually(
            [&] { return server->set_device_clipboard("from phone 你") > 0; });
        return "{}";
      }
      if (target == "/result") {
        std::lock_guard lock(mutex);
        result = body;
        reported.notify_all();
        return "{}";
      }
      return page;
    });
    webrtc::testing::ChromiumProcess browser("http://127.0.0.1:" + std::to_string(pages.port()) +
                                             "/#mode=" + mode +
                                             "&size=" + std::to_string(kUploadSize));
    EXPECT_TRUE(browser.started());
    std::unique_lock lock(mutex);
    if (!reported.wait_for(lock, kavro::testing::kHang, [&] { return result.has_value(); }))
      return std::nullopt;
    return json::Value::parse(*result);
  }

  // Chromium closed its peer before it reported: the host ends the session by itself, and the
  // cloud hears why.
  void expect_ended_by_host(std::string_view reason) {
    auto ended = from_host("end", session_id);
    ASSERT_TRUE(ended) << "the host sent no end";
    ended_by_host = true;
    EXPECT_EQ((*ended)["reason"], std::string(reason));
    EXPECT_TRUE(no_peer_left());
  }

  std::unique_ptr<peers::FakeCloud> cloud;
  bool ended_by_host = false;
  async::AbortOnDrop<std::string> connection;
  std::size_t seen = 0;
};

TEST_F(ViewerBrowser, a_shard_viewer_decodes_taps_uploads_and_gets_the_clipboard) {
  const auto report = run_page("shard");
  ASSERT_TRUE(report) << "the page reported nothing";
  ASSERT_TRUE((*report)["error"].is_null()) << report->dump();
  EXPECT_GT((*report)["framesDecoded"].get<int>(), 0);
  EXPECT_EQ((*report)["stream"], "device-1");

  // The tap reached the phone's server at the point the page gave.
  EXPECT_TRUE(server->wait_for(
      [](const auto& record) {
        return std::any_of(record.controls.begin(), record.controls.end(),
                           [](const auto& control) { return control.x == 77 && control.y == 88; });
      },
      kavro::testing::kHang));

  // The upload succeeded and its bytes are on the phone under an album name.
  const auto id = (*report)["uploadId"].get<std::string>();
  EXPECT_EQ((*report)["upload"],
            (json::Value{{"transfer_id", Uuid::parse(id)->to_string()}, {"status", "success"}}));
  std::string content(kUploadSize, '\0');
  for (std::size_t i = 0; i < kUploadSize; ++i)
    content[i] = static_cast<char>((i * 31) & 0xff);
  std::size_t delivered = 0;
  for (const auto& op : phone->record().files) {
    if (op.op == "SEND" && op.path.starts_with("/sdcard/Download/Quon/") &&
        op.path.ends_with("_photo.jpg")) {
      ++delivered;
      EXPECT_EQ(op.content.size(), kUploadSize);
      EXPECT_TRUE(op.content == content);
    }
  }
  EXPECT_EQ(delivered, 1u);

  EXPECT_EQ((*report)["clipboard"],
            (json::Value{{"device_id", "device-1"}, {"text", "from phone 你"}}));
  expect_ended_by_host("shared peer closed");
}

TEST_F(ViewerBrowser, a_focused_single_phone_viewer_decodes_video_and_sound) {
  const auto report = run_page("offer");
  ASSERT_TRUE(report) << "the page reported nothing";
  ASSERT_TRUE((*report)["error"].is_null()) << report->dump();
  EXPECT_GT((*report)["framesDecoded"].get<int>(), 0);
  EXPECT_GT((*report)["audioSamples"].get<double>(), 0);
  expect_ended_by_host("WebRTC media write failed: the remote peer closed the connection");
}

} // namespace
} // namespace kavro::host::testing
