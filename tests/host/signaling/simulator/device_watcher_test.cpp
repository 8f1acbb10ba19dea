// The device watcher against the real adb server and a simulated phone. The packaged adb is a
// small script that runs the real one and fails while a flag file exists; the watcher's pauses
// and the capture's restart waits run on time that moves only when the case says so, so each
// scan is one step and a capture never restarts behind the watcher's back.
#include "adb/private_server.hpp"
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/signaling/detail/device_watcher.hpp"
#include "mirror/control_execution.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace kavro::host::testing {
namespace {

using async::testing::eventually;

// How far the case moves the watcher's time to let it scan again: past any of its pauses.
constexpr auto kStep = 1min;

class DeviceWatcherRun : public CaptureSimulator {
public:
  void SetUp() override {
    CaptureSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    live_video();
    parts.time = &capture_time_;
    parts.lines = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    // The packaged adb becomes a script that runs the real one unless the flag file exists.
    real_adb_ = std::filesystem::read_symlink(adb_path());
    down_ = folder->path() / "adb-down";
    const auto script_path = adb_path().string() + ".script";
    std::ofstream script(script_path);
    script << "#!/bin/sh\nif [ -e '" << down_.string()
           << "' ]; then echo 'server down' >&2; exit 1; fi\nexec '" << real_adb_.string()
           << "' \"$@\"\n";
    script.close();
    ::chmod(script_path.c_str(), 0755);
    std::filesystem::rename(script_path, adb_path());
  }
  void TearDown() override {
    watcher_.abort();
    if (!serial.empty())
      run(runtime().context.control_sessions().remove(serial));
    CaptureSimulator::TearDown();
    if (!real_adb_.empty()) {
      const auto link = adb_path().string() + ".link";
      std::filesystem::create_symlink(real_adb_, link);
      std::filesystem::rename(link, adb_path());
    }
  }

  void start() {
    DeviceWatcherOptions options;
    options.time = &watch_time_;
    options.probe_pause = 20ms;
    options.endpoint_ready = [] { return true; };
    options.on_scan = [this](std::size_t known) {
      std::lock_guard lock(mutex_);
      scans_.push_back(known);
    };
    watcher_ = async::spawn(watch_adb_devices(runtime(), adb_path(), options));
  }
  // The watcher finished `count` scans (failed ones among them) and sleeps before the next.
  bool waiting_after(std::size_t count) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return scans_.size() + lines_.size() >= count && watch_time_.sleeper_count() == 1;
    });
  }
  void next_scan() { watch_time_.advance(kStep); }

  std::vector<std::size_t> known_per_scan() {
    std::lock_guard lock(mutex_);
    return scans_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t launches() const { return server->record().launches.size(); }
  // The phone's entry in the context's control-session registry: a new one once it was dropped.
  std::shared_ptr<mirror::ControlSessionSlot> control_slot() {
    return run(runtime().context.control_sessions().slot(serial));
  }
  void unplug() {
    phone->disconnect_all();
    ASSERT_TRUE(
        phonesim::wait_for_device_gone(adb::kPrivateServerPort, serial, kavro::testing::kHang));
  }
  void start_with_a_warm_phone() {
    start();
    ASSERT_TRUE(waiting_after(1));
    ASSERT_EQ(known_per_scan(), std::vector<std::size_t>{1}) << ::testing::PrintToString(lines());
    ASSERT_TRUE(eventually([&] { return launches() == 1; }));
  }

  async::ManualTime watch_time_{async::ManualTime::Sleeps::wait};
  async::ManualTime capture_time_{async::ManualTime::Sleeps::wait};
  std::filesystem::path real_adb_, down_;
  std::mutex mutex_;
  std::vector<std::size_t> scans_;
  std::vector<std::string> lines_;
  async::AbortOnDrop<void> watcher_;
};

bool ends(VideoReceiver& receiver) {
  return eventually([&] {
    for (;;) {
      auto next = receiver.poll();
      if (!next)
        return false;
      if (!*next && next->error().kind() == async::broadcast::RecvError::Kind::closed)
        return true;
    }
  });
}

TEST_F(DeviceWatcherRun, a_phone_is_torn_down_after_two_missed_scans_and_failed_probes) {
  start_with_a_warm_phone();
  const auto slot = control_slot();
  unplug();

  next_scan();
  ASSERT_TRUE(waiting_after(2));
  EXPECT_EQ(known_per_scan(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(control_slot(), slot);

  next_scan();
  ASSERT_TRUE(waiting_after(3));
  EXPECT_EQ(known_per_scan(), (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_NE(control_slot(), slot);
  EXPECT_TRUE(lines().empty());
}

TEST_F(DeviceWatcherRun, a_new_transport_id_tears_down_and_subscribes_again_in_that_scan) {
  start_with_a_warm_phone();
  const auto slot = control_slot();
  auto held = run(subscribe_video_capture(runtime(), serial));
  unplug();
  ASSERT_TRUE(phone->register_emulator(adb::kPrivateServerPort));
  ASSERT_TRUE(phonesim::wait_for_device_state(adb::kPrivateServerPort, serial, "device",
                                              kavro::testing::kHang));

  next_scan();
  ASSERT_TRUE(waiting_after(2));
  EXPECT_EQ(known_per_scan(), (std::vector<std::size_t>{1, 1}));
  EXPECT_NE(control_slot(), slot);
  EXPECT_TRUE(ends(held));
  // No scan has run since, and the old capture sleeps on time that stands still.
  EXPECT_TRUE(eventually([&] { return launches() == 2; }));
}

TEST_F(DeviceWatcherRun, a_failing_adb_tears_nothing_down_and_counts_no_missed_scan) {
  start_with_a_warm_phone();
  const auto slot = control_slot();
  unplug();
  std::ofstream(down_).put('x');

  for (std::size_t failed = 1; failed <= 3; ++failed) {
    next_scan();
    ASSERT_TRUE(waiting_after(1 + failed));
  }
  EXPECT_EQ(lines(), std::vector<std::string>(3, std::string(kPrewarmScanFailed) +
                                                     "adb failed: server down"));
  EXPECT_EQ(known_per_scan(), std::vector<std::size_t>{1});
  EXPECT_EQ(control_slot(), slot);
  // Each failed scan waits 2 s, a good one 750 ms.
  const auto deadlines = watch_time_.deadlines();
  ASSERT_EQ(deadlines.size(), 4u);
  EXPECT_EQ(deadlines[1] - deadlines[0], kStep + 2s - 750ms);
  EXPECT_EQ(deadlines[2] - deadlines[1], kStep);

  std::filesystem::remove(down_);
  next_scan();
  ASSERT_TRUE(waiting_after(5));
  // The first scan that lists again sees the phone missing once: it is still known.
  EXPECT_EQ(known_per_scan(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(control_slot(), slot);
}

} // namespace
} // namespace kavro::host::testing
