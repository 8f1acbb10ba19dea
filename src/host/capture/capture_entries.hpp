#pragma once

// The two process-wide capture registries: per adb serial at most one video and one audio
// capture, shared by every consumer of the phone's media.

#include "core/async/broadcast.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "core/uuid.hpp"
#include "host/capture/detail/access_unit.hpp"
#include "host/capture/detail/idle_forwarders.hpp"
#include "webrtc/sample_bytes.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace kavro::host {

inline constexpr std::size_t kVideoBroadcastCapacity = 8;
inline constexpr std::size_t kAudioBroadcastCapacity = 32;
inline constexpr std::size_t kBootstrapLimit = 40;

using VideoSender = async::broadcast::Sender<EncodedAccessUnit>;
using VideoReceiver = async::broadcast::Receiver<EncodedAccessUnit>;
// Opus packets' payloads.
using AudioSender = async::broadcast::Sender<webrtc::SampleBytes>;
using AudioReceiver = async::broadcast::Receiver<webrtc::SampleBytes>;

// The latest keyframe of the current run.
struct KeyframeCache {
  async::Mutex lock;
  std::optional<EncodedAccessUnit> unit;
};

// The latest keyframe of the current run and the units after it, at most kBootstrapLimit.
struct BootstrapQueue {
  async::Mutex lock;
  std::deque<EncodedAccessUnit> units;
};

struct VideoCaptureEntry {
  VideoSender sender;
  std::shared_ptr<KeyframeCache> keyframe_cache;
  std::shared_ptr<BootstrapQueue> bootstrap_queue;
  async::watch::Sender<bool> disconnected;
  Uuid capture_id;
  async::Task<void> task_abort;
  // Null for an entry no capture task publishes to: its forwarders take every unit themselves.
  std::shared_ptr<IdleForwarders> idle_forwarders;
};

struct AudioCaptureEntry {
  AudioSender sender;
  Uuid capture_id;
};

struct VideoCaptureRegistry {
  async::Mutex lock;
  std::unordered_map<std::string, VideoCaptureEntry> entries;
};

struct AudioCaptureRegistry {
  async::Mutex lock;
  std::unordered_map<std::string, AudioCaptureEntry> entries;
};

} // namespace kavro::host
