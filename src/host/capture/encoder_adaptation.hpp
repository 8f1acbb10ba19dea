#pragma once

// Which H.264 encoder each phone's capture runs with. A phone starts on its default encoder;
// when, under remote control, three windows in a row deliver fewer than 4 frames per second, its
// other encoders are tried one by one and the first clearly better one is kept and cached. One
// phone at a time owns the search. The process has one adaptation; tests build their own with a
// test clock, an event sink of their own and a cache file of their own.
//
// Every call answers the broken lock's text ("encoder adaptation state poisoned", ...) when a
// holder failed halfway; the calling task ends with it. The cache file is written by its own
// writer on the blocking pool from a copy taken under the cache lock, never under the locks.

#include "core/async/notify.hpp"
#include "core/clock.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "host/capture/detail/control_activity.hpp"
#include "host/capture/detail/encoder_cache.hpp"
#include "host/capture/host_context.hpp"
#include "mirror/encoders.hpp"
#include "shell/host_events.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kStatePoisoned = "encoder adaptation state poisoned";
inline constexpr std::string_view kOwnerPoisoned = "encoder adaptation owner poisoned";
inline constexpr std::string_view kCachePoisoned = "encoder cache poisoned";
inline constexpr std::string_view kVolatileIdentityPrefix = "volatile:";
inline constexpr std::size_t kMaxEncoderCandidates = 8;
inline constexpr std::chrono::seconds kDefaultEncoderHold{1800};

namespace directive {
struct Rediscover {
  friend bool operator==(const Rediscover&, const Rediscover&) = default;
};
struct Try {
  std::string encoder;
  friend bool operator==(const Try&, const Try&) = default;
};
struct Fallback {
  std::string reason;
  friend bool operator==(const Fallback&, const Fallback&) = default;
};
} // namespace directive
using EncoderDirective = std::variant<directive::Rediscover, directive::Try, directive::Fallback>;

enum class AdaptationPhase : std::uint8_t {
  Observing = 0,
  Degraded = 1,
  Verifying = 2,
  FallbackPending = 3,
  Accepted = 4,
  DefaultHeld = 5,
  Reserved = 6,
};

struct EncoderAdaptationState {
  std::optional<EncoderDirective> directive;
  std::vector<mirror::VideoEncoderInfo> candidates;
  std::optional<std::string> encoder;
  std::optional<std::string> identity;
  std::optional<std::string> fingerprint;
  std::optional<MonotonicTime> window_start;
  std::uint32_t active_events = 0;
  std::uint32_t frames = 0;
  std::optional<MonotonicTime> hold_until;
  std::set<std::string> tried;
  double degraded_fps_sum = 0;
  double baseline_fps = 0;
  std::size_t next_candidate = 0;
  double verify_fps_sum = 0;
  bool first_frame_logged = false;
  bool cache_consulted = false;
  AdaptationPhase phase = AdaptationPhase::Observing;
  std::uint8_t bad_windows = 0;
  std::uint8_t degraded_windows = 0;
  std::uint8_t verify_windows = 0;
};

// Hardware first, software last, the listed order kept within each class.
std::vector<mirror::VideoEncoderInfo>
order_encoder_candidates(std::vector<mirror::VideoEncoderInfo> encoders);
// "scrcpy=3.3.4;" and the sorted "name:kind" texts joined by "|".
std::string capability_fingerprint(const std::vector<mirror::VideoEncoderInfo>& encoders);

class EncoderAdaptationCache {
public:
  // The cache file is read here, once; it is written on `pool`, a runtime's blocking pool. Every
  // observed control event is also sent to `activity`, a broadcast of the adaptation's own when
  // none is given.
  EncoderAdaptationCache(const Clock& clock, shell::HostEventLog events,
                         std::filesystem::path cache_path, boost::asio::any_io_executor pool,
                         ControlActivity activity = {});

  Status observe(std::string_view serial);
  Status record_frame(std::string_view serial);
  Result<std::optional<EncoderCacheEntry>> take_cached_entry(std::string_view serial);
  Status apply_cached(std::string_view serial, EncoderCacheEntry entry, std::string identity,
                      std::vector<mirror::VideoEncoderInfo> encoders);
  // The listing failed after a cache entry was returned: the entry goes, the phone is back on
  // its default encoder and observing.
  Status invalidate_after_listing_failure(std::string_view serial, std::string_view reason);
  Result<std::optional<EncoderDirective>> take_directive(std::string_view serial);
  Status set_directive(std::string_view serial, EncoderDirective directive);
  Result<bool> claim_owner(std::string_view serial);
  Status discover(std::string_view serial, std::string identity,
                  std::vector<mirror::VideoEncoderInfo> encoders);
  Result<std::optional<std::string>> current_encoder(std::string_view serial);
  Status reject_candidate(std::string_view serial, std::string_view encoder,
                          std::string_view reason);
  Status report_capture_failure(std::string_view serial, std::string_view reason);
  Status fall_back_to_default(std::string_view serial, std::string_view reason);
  Status forget(std::string_view serial);
  Status reserve_for_experiment(std::string_view serial);

  // A copy of a phone's state, if it has one.
  Result<std::optional<EncoderAdaptationState>> state(std::string_view serial);
  Result<EncoderCacheFile> cache();
  // The write of the cache file last handed over, none before the first: the cache's callers
  // never learn a save's outcome, but one that must see the file (a test) waits for it.
  std::optional<fs::PendingWrite> last_cache_write();
  // Wakes only the tasks waiting at the moment of a change.
  async::Notify& adaptation_changed() { return changed_; }

private:
  using States = std::unordered_map<std::string, EncoderAdaptationState>;
  Result<Poisonable<States>::Guard> lock_states();
  Result<Poisonable<EncoderCacheFile>::Guard> lock_cache();
  Result<Poisonable<std::optional<std::string>>::Guard> lock_owner();
  Status clear_owner();
  void emit(std::string_view name, json::Value details) const;
  // Under the cache lock: the copy goes to the file's writer.
  void save_cache(const EncoderCacheFile& cache);
  Status invalidate(EncoderAdaptationState& state, std::string_view serial,
                    std::string_view reason);
  void advance(EncoderAdaptationState& state, std::string_view reason);
  Status evaluate_window(EncoderAdaptationState& state, std::string_view serial,
                         std::uint32_t events, std::uint32_t frames, MonotonicTime::duration length,
                         bool& notify);
  Status accept(EncoderAdaptationState& state, std::string_view serial, double average);
  Status hold_default(EncoderAdaptationState& state);

  const Clock& clock_;
  shell::HostEventLog events_;
  ControlActivity activity_;
  std::filesystem::path cache_path_;
  Poisonable<States> states_;
  Poisonable<EncoderCacheFile> cache_;
  Poisonable<std::optional<std::string>> owner_;
  fs::SnapshotWriter<EncoderCacheFile> cache_writer_;
  std::mutex last_write_mutex_;
  std::optional<fs::PendingWrite> last_write_;
  async::Notify changed_;
};

// The program's way to make a context's adaptation: `clock`, `events` and the cache file under
// the context's endpoint root, read as it is made and written on `pool`; making it fails while
// the packaged ADB endpoint is not initialised.
AdaptationMaker endpoint_encoder_adaptation(const Clock& clock, shell::HostEventLog events,
                                            boost::asio::any_io_executor pool);

// The first 200 characters (not bytes) of a reason handed to the adaptation or written into an
// event.
std::string cut_reason(std::string_view reason);

} // namespace kavro::host
