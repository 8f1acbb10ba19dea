#pragma once

// When the host's first RTP packet of each unit leaves (at the ICE sinks of its webrtcbin, after
// SRTP), matched per SSRC with the instants the units were handed on; the process's CPU time and
// percentiles, for the benchmarks of the WebRTC transport and of what feeds it.

#include "percentile.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/sample_track.hpp"
#include "webrtc/shard_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <gst/gst.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::bench {

// Start instants waiting for their first packet, per SSRC, and the latencies measured. While it
// is not recording, starts are not noted and packets match nothing.
struct Departures {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::map<std::uint32_t, std::deque<Clock::time_point>> pending;
  std::map<std::uint32_t, std::uint32_t> last_timestamp;
  std::vector<double> latencies_us;
  bool recording = true;
  // What left while recording: RTP packets, their bytes and the units (RTP timestamps) they
  // carried, and the rest (RTCP, DTLS, STUN).
  std::uint64_t rtp_packets = 0;
  std::uint64_t rtp_bytes = 0;
  std::uint64_t rtp_units = 0;
  std::uint64_t other_packets = 0;
  // Per SSRC: when its latest unit's first packet left (kept across recordings), and the longest
  // wait for a unit's first packet since the one before that ended while recording.
  std::map<std::uint32_t, Clock::time_point> last_unit_left;
  std::map<std::uint32_t, Clock::duration> longest_unit_gap;

  // Begins afresh: what was measured or waited for before is forgotten.
  void start_recording() {
    std::lock_guard lock(mutex);
    pending.clear();
    latencies_us.clear();
    rtp_packets = 0;
    rtp_bytes = 0;
    rtp_units = 0;
    other_packets = 0;
    longest_unit_gap.clear();
    recording = true;
  }
  void stop_recording() {
    std::lock_guard lock(mutex);
    recording = false;
  }

  void written(std::uint32_t ssrc, Clock::time_point at) {
    std::lock_guard lock(mutex);
    if (recording)
      pending[ssrc].push_back(at);
  }

  void sent(const guint8* data, gsize size, Clock::time_point at) {
    // RTP (not RTCP, DTLS or STUN): version 2 and a payload type outside 64..95.
    if (size < 12 || (data[0] & 0xc0) != 0x80 ||
        ((data[1] & 0x7f) >= 64 && (data[1] & 0x7f) < 96)) {
      std::lock_guard lock(mutex);
      if (recording)
        ++other_packets;
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (recording) {
        ++rtp_packets;
        rtp_bytes += size;
      }
    }
    const std::uint32_t timestamp = (data[4] << 24) | (data[5] << 16) | (data[6] << 8) | data[7];
    const std::uint32_t ssrc = (data[8] << 24) | (data[9] << 16) | (data[10] << 8) | data[11];
    std::lock_guard lock(mutex);
    auto last = last_timestamp.find(ssrc);
    if (last != last_timestamp.end() && last->second == timestamp)
      return;
    last_timestamp[ssrc] = timestamp;
    if (auto previous = last_unit_left.find(ssrc); recording && previous != last_unit_left.end()) {
      auto& longest = longest_unit_gap[ssrc];
      longest = std::max(longest, at - previous->second);
    }
    last_unit_left[ssrc] = at;
    if (recording)
      ++rtp_units;
    auto& queue = pending[ssrc];
    if (!recording || queue.empty())
      return;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(at - queue.front()).count());
    queue.pop_front();
  }
};

inline GstPadProbeReturn on_departure(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* departures = static_cast<Departures*>(data);
  const auto now = Departures::Clock::now();
  auto record = [&](GstBuffer* buffer) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      departures->sent(map.data, map.size, now);
      gst_buffer_unmap(buffer, &map);
    }
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      record(gst_buffer_list_get(list, i));
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    record(buffer);
  }
  return GST_PAD_PROBE_OK;
}

// Probes the sink pads of every ICE sink inside the host's webrtcbin.
inline void watch_departures(GstElement* webrtc, Departures& departures) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr &&
        std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "nicesink") {
      GstPad* sink = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(
          sink,
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          on_departure, &departures, nullptr);
      gst_object_unref(sink);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

// The departures of every track of a shard.
inline void watch_shard_departures(const webrtc::ShardPeer& shard, Departures& departures) {
  watch_departures(shard.peer->webrtcbin(), departures);
}

// The SSRC of a phone's video track in a shard.
inline std::uint32_t video_ssrc(const webrtc::ShardPeer& shard, const std::string& device) {
  return shard.video_tracks.at(device)->ssrc();
}

inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace kavro::bench
