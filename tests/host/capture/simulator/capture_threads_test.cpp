// The phones of one capture thread never wait on one another: a phone whose capture restarts
// while the spawner is slow to start its children holds only its own capture, a slow read of the
// encoder adaptation's file holds none of them, and neither does a shard whose peer is busy.
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "tests/core/process/spawn_hold.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/thread_gate.hpp"
#include "tests/support/waiting.hpp"
#include "tests/webrtc/held_webrtcbin_lock.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/shard_peer.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;

using Units = std::shared_ptr<std::atomic<std::size_t>>;

// A viewer of the phone where a shard session puts its forwarder, on the phone's capture thread:
// it counts the units it receives, and joins again should the capture end.
asio::awaitable<void> count_units(HostRuntime runtime, std::string serial, Units units) {
  for (;;) {
    auto receiver = co_await subscribe_video_capture(runtime, serial);
    for (;;) {
      auto unit = co_await receiver.recv();
      if (unit)
        ++*units;
      else if (unit.error().kind() == async::broadcast::RecvError::Kind::closed)
        break;
    }
  }
}

struct Phone {
  std::unique_ptr<phonesim::Device> device;
  std::shared_ptr<phonesim::scrcpy::ScrcpyServer> server;
  std::string serial;
  Units units = std::make_shared<std::atomic<std::size_t>>(0);
};

bool has_word(const process::Command& command, std::string_view word) {
  return std::any_of(command.args.begin(), command.args.end(),
                     [&](const std::string& arg) { return arg.find(word) != std::string::npos; });
}

class capture_threads : public CaptureSimulator {
public:
  void SetUp() override {
    CaptureSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // Every phone of the case on one thread.
    parts.capture_threads = &threads;
    live_video(20, 10);
    phones.push_back({nullptr, server, serial});
    for (int other = 0; other < 2; ++other) {
      auto device = kavro::testing::start_listed_phone(adb::kPrivateServerPort);
      ASSERT_TRUE(device);
      auto other_server = phonesim::scrcpy::ScrcpyServer::install(*device);
      other_server->configure([](phonesim::scrcpy::ServerConfig& config) {
        config.live.enabled = true;
        config.live.fps = 20;
        config.live.idr_every = 10;
      });
      const std::string other_serial = device->emulator_serial();
      phones.push_back({std::move(device), std::move(other_server), other_serial});
    }
  }
  void TearDown() override {
    viewers.clear();
    CaptureSimulator::TearDown();
    phones.clear();
  }

  void watch_every_phone() {
    for (const auto& phone : phones)
      viewers.emplace_back(spawn_at_capture_home(
          runtime(), phone.serial, count_units(runtime(), phone.serial, phone.units)));
  }
  // True once every phone from `first` on has delivered `more` units past `since`.
  bool delivered(std::size_t first, const std::vector<std::size_t>& since, std::size_t more) {
    return async::testing::eventually([&] {
      for (std::size_t i = first; i < phones.size(); ++i) {
        if (*phones[i].units < since[i] + more)
          return false;
      }
      return true;
    });
  }
  std::vector<std::size_t> units_now() const {
    std::vector<std::size_t> now;
    for (const auto& phone : phones)
      now.push_back(*phone.units);
    return now;
  }

  async::SingleThreadRuntimes threads{1, "one-capture"};
  std::vector<Phone> phones;
  std::vector<async::AbortOnDrop<void>> viewers;
};

// The first phone's capture restarts while the spawner holds back the start of one of its
// children; the other phones' units reach their viewers meanwhile, and once the spawn goes on the
// first phone streams again.
TEST_F(capture_threads, a_phone_waiting_for_a_child_holds_no_other_phone_of_its_thread) {
  struct Case {
    const char* held;
    std::function<bool(const process::Command&)> matches;
  };
  const Case cases[] = {
      {"the server's launch",
       [](const process::Command& command) { return has_word(command, "app_process"); }},
      // The removal a dropped session starts, not the one a stop runs and reads.
      {"the dropped session's forward removal",
       [](const process::Command& command) {
         return has_word(command, "--remove") && command.stdout_mode == process::OutputMode::null;
       }},
  };
  watch_every_phone();
  ASSERT_TRUE(delivered(0, std::vector<std::size_t>(phones.size(), 0), 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    {
      process::testing::SpawnHold hold(c.matches);
      phones[0].server->stop_running();
      ASSERT_TRUE(async::testing::eventually([&] { return hold.held() > 0; }));
      EXPECT_TRUE(delivered(1, units_now(), 5)) << "the other phones waited on the spawner";
    }
    EXPECT_TRUE(delivered(0, units_now(), 5)) << "the restarted phone streams again";
  }
}

// A second context's phone shares the thread of the first context's phones, and the making of its
// adaptation, which reads the cache file, is held as a read of a slow disk would hold it. The
// first context's phones deliver meanwhile, and once the making goes on the second phone streams
// too.
TEST_F(capture_threads, a_slow_adaptation_file_holds_no_phone_of_the_capture_thread) {
  for (std::size_t i = 1; i < phones.size(); ++i)
    viewers.emplace_back(spawn_at_capture_home(
        runtime(), phones[i].serial, count_units(runtime(), phones[i].serial, phones[i].units)));
  ASSERT_TRUE(delivered(1, units_now(), 1));

  const kavro::testing::TempFolder endpoint;
  kavro::testing::ThreadGate slow_read;
  HostContextParts slow = parts;
  slow.endpoint_root = endpoint_at(endpoint.path());
  slow.make_adaptation =
      [&slow_read, make = endpoint_encoder_adaptation(
                       clock, events.sink(), async::default_runtime().blocking_executor())](
          const ControlActivity& activity, const Result<std::filesystem::path>& endpoint_root) {
        slow_read.pass();
        return make(activity, endpoint_root);
      };
  const Phone& reading = phones[0];
  std::optional<HostRuntime> second;
  std::optional<async::AbortOnDrop<void>> second_viewer;
  // Where the program builds its context: a thread that serves no phone.
  std::jthread builder([&] {
    second = make_host_runtime(test_host_context(slow), adb_path(), server_file(), settings);
    second_viewer.emplace(spawn_at_capture_home(
        *second, reading.serial, count_units(*second, reading.serial, reading.units)));
  });
  EXPECT_TRUE(slow_read.wait_arrived(1, kavro::testing::kHang)) << "nobody made the adaptation";
  EXPECT_TRUE(delivered(1, units_now(), 5)) << "the other phones waited on the adaptation's file";
  slow_read.open();
  builder.join();
  EXPECT_TRUE(delivered(0, units_now(), 5)) << "the second context's phone streams";
  second_viewer.reset();
  run(stop_device_captures(*second, reading.serial));
  EXPECT_TRUE(async::testing::eventually([&] { return second->video_captures.use_count() == 1; }))
      << "the second context's capture outlived its case";
}

// webrtcbin holds its own lock through each of its operations, for hundreds of milliseconds over
// the tracks of a large shard: while it answers, gathers statistics or follows its transports to
// their end. A forwarder of such a shard that joins the first phone's capture, and whose viewer
// then leaves, holds no other phone of the capture thread meanwhile, and ends as soon as the
// viewer has gone.
TEST_F(capture_threads, a_shard_busy_in_webrtcbins_lock_holds_no_phone_of_the_capture_thread) {
  for (std::size_t i = 1; i < phones.size(); ++i)
    viewers.emplace_back(spawn_at_capture_home(
        runtime(), phones[i].serial, count_units(runtime(), phones[i].serial, phones[i].units)));
  ASSERT_TRUE(delivered(1, units_now(), 1));
  peers::ViewerPeer viewer(peers::ViewerOptions{
      .video_sections = 1, .channels = {"zelt-shard-control-v1"}, .decode = false});
  auto accepted = run(webrtc::accept_shard_offer(viewer.make_offer(), {"device-1"}, {}, 2s));
  ASSERT_TRUE(accepted) << accepted.error().display();
  const auto shard = accepted->peer;
  ASSERT_TRUE(viewer.apply_answer(accepted->answer_sdp)) << viewer.error();
  ASSERT_TRUE(run(webrtc::wait_for_shard_connected(*shard, kavro::testing::kHang)));

  std::optional<async::AbortOnDrop<Status>> forwarder;
  {
    webrtc::testing::HeldWebrtcbinLock hold(*shard);
    ASSERT_TRUE(hold.held());
    auto [refresh, refresh_receiver] = refresh_channel();
    forwarder.emplace(
        spawn_at_capture_home(runtime(), phones[0].serial,
                              forward_shard_video(runtime(), "device-1", phones[0].serial, shard,
                                                  std::move(refresh_receiver))));
    ASSERT_TRUE(delivered(1, units_now(), 5)) << "the other phones waited on the shard's peer";
    viewer.close_transport();
    ASSERT_TRUE(async::testing::eventually([&] { return forwarder->is_finished(); }))
        << "the forwarder waited on the shard's peer";
    EXPECT_TRUE(delivered(1, units_now(), 5)) << "the other phones waited on the shard's peer";
    EXPECT_TRUE(hold.held());
  }
  auto ended = run(forwarder->join());
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message, kSharedPeerClosed);
  ASSERT_TRUE(run(webrtc::close_shard_peer(*shard)));
}

} // namespace
} // namespace kavro::host::testing
