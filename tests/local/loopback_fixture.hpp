#pragma once

// A phone video capture entry whose units the caller sends itself, for tests and benchmarks of
// the loopback H.264 stream.

#include "core/async/time.hpp"
#include "host/capture/capture_registry.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/local/loopback_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::local::testing {

inline constexpr const char* kStreamSerial = "emulator-5554";

// A unit of `bytes`, as the capture would publish it.
inline host::EncodedAccessUnit stream_unit(Bytes bytes, bool is_keyframe) {
  host::EncodedAccessUnit unit;
  unit.bytes = std::make_shared<const Bytes>(std::move(bytes));
  unit.is_keyframe = is_keyframe;
  return unit;
}

// Annex B units told apart by their last byte: an IDR led by its parameter sets, or a delta.
inline host::EncodedAccessUnit stream_keyframe(std::uint8_t tag) {
  return stream_unit({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, tag}, true);
}
inline host::EncodedAccessUnit stream_delta(std::uint8_t tag) {
  return stream_unit({0, 0, 0, 1, 0x41, tag}, false);
}

// A phone's video capture entry whose units the test sends itself.
class FedCapture {
public:
  asio::awaitable<void> install(std::optional<host::EncodedAccessUnit> cached = {}) {
    auto [sender, receiver] =
        async::broadcast::channel<host::EncodedAccessUnit>(host::kVideoBroadcastCapacity);
    sender_ = sender;
    auto keyframes = std::make_shared<host::KeyframeCache>();
    keyframes->unit = std::move(cached);
    auto [disconnect, disconnected] = async::watch::channel<bool>(false);
    auto guard = co_await runtime.video_captures->lock.lock();
    runtime.video_captures->entries.emplace(
        kStreamSerial, host::VideoCaptureEntry{std::move(sender),
                                               std::move(keyframes),
                                               std::make_shared<host::BootstrapQueue>(),
                                               std::move(disconnect),
                                               Uuid::new_v4(),
                                               {},
                                               nullptr});
  }
  void send(host::EncodedAccessUnit unit) { sender_->send(std::move(unit)); }
  std::size_t receivers() const { return sender_->receiver_count(); }
  // As a release does it: the entry leaves the registry and the broadcast closes.
  asio::awaitable<void> end() {
    {
      auto guard = co_await runtime.video_captures->lock.lock();
      runtime.video_captures->entries.erase(kStreamSerial);
    }
    sender_.reset();
  }
  asio::awaitable<bool> listed() {
    auto guard = co_await runtime.video_captures->lock.lock();
    co_return runtime.video_captures->entries.contains(kStreamSerial);
  }
  asio::awaitable<void> until_subscribed() {
    while (receivers() == 0)
      co_await async::sleep(1ms);
  }

  host::HostRuntime runtime = host::make_host_runtime(host::testing::test_host_context(),
                                                      "/nonexistent/adb", "/nonexistent/server");

private:
  std::optional<host::VideoSender> sender_;
};

} // namespace kavro::local::testing
