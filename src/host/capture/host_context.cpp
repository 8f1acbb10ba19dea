/*
 * Keeps the state that all copies of a host context share in one reference-counted block.
 * Construction moves the given parts into that block, then builds the captures and the encoder
 * adaptation from them, so both exist before any accessor can run. The accessors only reach into
 * the block: references they return stay valid while some copy of the context lives. Parts given
 * as raw pointers are dereferenced without a check and are not owned, so they must be set and
 * outlive every copy.
 */
#include "host/capture/host_context.hpp"

#include "host/capture/detail/capture_homes.hpp"
#include "host/capture/encoder_adaptation.hpp"

#include <chrono>

namespace kavro::host {

// The lock spans both the search for a free path and its insertion, so two threads cannot settle
// on the same one. Three deliveries of "a.txt" at second 100 to one phone's folder "/f" within the
// window get "/f/100_a.txt", "/f/100_2_a.txt" and "/f/100_3_a.txt".
std::string RecentDeliveries::reserve(std::string_view serial, std::string_view folder,
                                      std::int64_t seconds, std::string_view name,
                                      async::Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Pruning comes first, so that whatever the map still holds is recent and the search below needs
  // no time check. An entry exactly two seconds old is already dropped.
  std::erase_if(delivered_,
                [&](const auto& entry) { return now - entry.second >= kRepeatDeliveryWindow; });
  const std::string prefix = std::string(folder) + "/" + std::to_string(seconds) + "_";
  std::string path = prefix + std::string(name);
  // The key includes the serial, so the same path on another phone is no collision.
  for (int k = 2; delivered_.contains({std::string(serial), path}); ++k)
    path = prefix + std::to_string(k) + "_" + std::string(name);
  delivered_[{std::string(serial), path}] = now;
  return path;
}

HostCaptures make_host_captures(async::SingleThreadRuntimes& threads) {
  return HostCaptures{
      std::make_shared<VideoCaptureRegistry>(), std::make_shared<AudioCaptureRegistry>(),
      std::make_shared<CaptureStartGate>(), std::make_shared<CaptureHomes>(threads)};
}

namespace {

Result<std::shared_ptr<EncoderAdaptationCache>> make_adaptation(const HostContextParts& parts) {
  return parts.make_adaptation(parts.control_activity, parts.endpoint_root());
}

} // namespace

struct HostContext::Shared {
  explicit Shared(HostContextParts given)
      : parts(std::move(given)), captures(make_host_captures(*parts.capture_threads)),
        adaptation(make_adaptation(parts)) {}

  // Stays declared before the captures and the adaptation: members are initialized in declaration
  // order, and both initializers read it.
  HostContextParts parts;
  HostCaptures captures;
  RecentDeliveries recent_deliveries;
  mirror::ScrcpyServerPushLocks push_locks;
  std::atomic<bool> device_watcher_started{false};
  HostServiceSlot host_service;
  // Never changes after construction, a failure included, so threads can read the result without a
  // lock.
  const Result<std::shared_ptr<EncoderAdaptationCache>> adaptation;
};

HostContext::HostContext(HostContextParts parts)
    : shared_(std::make_shared<Shared>(std::move(parts))) {}

const shell::HostEventLog& HostContext::events() const {
  return shared_->parts.events;
}

void HostContext::record(std::string_view name, const json::Value& details) const {
  shared_->parts.events(name, details);
}

const LineSink& HostContext::lines() const {
  return shared_->parts.lines;
}

const Clock& HostContext::wall_clock() const {
  return *shared_->parts.wall_clock;
}

const async::TimeSource& HostContext::time() const {
  return *shared_->parts.time;
}

Result<std::filesystem::path> HostContext::runtime_root() const {
  return shared_->parts.runtime_root->root();
}

Result<std::filesystem::path> HostContext::endpoint_root() const {
  return shared_->parts.endpoint_root();
}

// Asks for the root anew on each call, so this answer can change while the adaptation keeps the
// one it was built with.
bool HostContext::endpoint_ready() const {
  return endpoint_root().has_value();
}

mirror::PersistentControlSessionMap& HostContext::control_sessions() const {
  return *shared_->parts.control_sessions;
}

async::SingleThreadRuntimes& HostContext::capture_threads() const {
  return *shared_->parts.capture_threads;
}

adb::PrivateAdb& HostContext::private_adb() const {
  return *shared_->parts.private_adb;
}

adb::AdbTool HostContext::adb_tool(std::filesystem::path adb_path) const {
  return adb::AdbTool{shared_->parts.private_adb, std::move(adb_path)};
}

mirror::ScrcpyServerPushLocks& HostContext::push_locks() const {
  return shared_->push_locks;
}

// The returned pointer is borrowed from the shared state and must not outlive the last copy of the
// context.
Result<EncoderAdaptationCache*> HostContext::adaptation() const {
  const auto& made = shared_->adaptation;
  if (!made)
    return fail(made.error());
  return made->get();
}

const ControlActivity& HostContext::control_activity() const {
  return shared_->parts.control_activity;
}

RecentDeliveries& HostContext::recent_deliveries() const {
  return shared_->recent_deliveries;
}

std::atomic<bool>& HostContext::device_watcher_started() const {
  return shared_->device_watcher_started;
}

const HostCaptures& HostContext::captures() const {
  return shared_->captures;
}

HostServiceSlot& HostContext::host_service() const {
  return shared_->host_service;
}

} // namespace kavro::host
