// How long an access unit handed to write_shard_video_sample takes to leave the host's pipeline
// as its first RTP packet (at the ICE sink, after SRTP), for shards of 1, 16 and 64 phones
// streaming 30 frames per second to a viewer peer in the same process; and the process CPU
// per phone track (the viewer's receiving side included).

#include "core/async/runtime.hpp"
#include "peers/viewer/viewer_peer.hpp"
#include "percentile.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/sample_track.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_peer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <gst/gst.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

using kavro::bench::percentile;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace webrtc = kavro::webrtc;

template <class T> T block_on(kavro::async::Runtime& runtime, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

// Write instants waiting for their first packet, per SSRC, and the latencies measured.
struct Departures {
  std::mutex mutex;
  std::map<std::uint32_t, std::deque<Clock::time_point>> pending;
  std::map<std::uint32_t, std::uint32_t> last_timestamp;
  std::vector<double> latencies_us;

  void written(std::uint32_t ssrc, Clock::time_point at) {
    std::lock_guard lock(mutex);
    pending[ssrc].push_back(at);
  }

  void sent(const guint8* data, gsize size, Clock::time_point at) {
    // RTP (not RTCP, DTLS or STUN): version 2 and a payload type outside 64..95.
    if (size < 12 || (data[0] & 0xc0) != 0x80 ||
        ((data[1] & 0x7f) >= 64 && (data[1] & 0x7f) < 96)) {
      return;
    }
    const std::uint32_t timestamp = (data[4] << 24) | (data[5] << 16) | (data[6] << 8) | data[7];
    const std::uint32_t ssrc = (data[8] << 24) | (data[9] << 16) | (data[10] << 8) | data[11];
    std::lock_guard lock(mutex);
    auto last = last_timestamp.find(ssrc);
    if (last != last_timestamp.end() && last->second == timestamp)
      return;
    last_timestamp[ssrc] = timestamp;
    auto& queue = pending[ssrc];
    if (queue.empty())
      return;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(at - queue.front()).count());
    queue.pop_front();
  }
};

GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* departures = static_cast<Departures*>(data);
  const auto now = Clock::now();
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
void watch_departures(GstElement* webrtc, Departures& departures) {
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
          on_sent, &departures, nullptr);
      gst_object_unref(sink);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_ShardSampleToRtp(benchmark::State& state) {
  const auto tracks = static_cast<std::size_t>(state.range(0));
  kavro::async::Runtime runtime(kavro::async::RuntimeOptions{4, 4});
  kavro::peers::ViewerPeer viewer(
      kavro::peers::ViewerOptions{.video_sections = tracks, .channels = {}, .decode = false});
  std::vector<std::string> phones;
  for (std::size_t i = 0; i < tracks; ++i)
    phones.push_back("phone-" + std::to_string(i));
  auto accepted = block_on(runtime, webrtc::accept_shard_offer(viewer.make_offer(10s), phones, {}));
  if (!accepted || !viewer.apply_answer(accepted->answer_sdp) ||
      !block_on(runtime, webrtc::wait_for_shard_connected(*accepted->peer, 20s))) {
    state.SkipWithError("the shard did not connect");
    return;
  }
  auto& shard = *accepted->peer;
  Departures departures;
  watch_departures(shard.peer->webrtcbin(), departures);

  std::vector<webrtc::SampleBytes> units;
  for (auto& unit : kavro::peers::make_h264_access_units(30)) {
    units.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(unit)));
  }
  const auto frame = std::chrono::nanoseconds(1s) / 30;
  const double cpu_start = process_cpu_seconds();
  const auto wall_start = Clock::now();
  std::size_t index = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const auto& unit = units[index++ % units.size()];
    for (const auto& phone : phones) {
      departures.written(shard.video_tracks.at(phone)->ssrc(), Clock::now());
      auto written = block_on(runtime, webrtc::write_shard_video_sample(shard, phone, unit, frame));
      if (!written)
        state.SkipWithError(written.error().display().c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    std::this_thread::sleep_until(started + frame);
  }
  std::this_thread::sleep_for(200ms);
  const double cpu = process_cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();

  std::lock_guard lock(departures.mutex);
  state.counters["p50_us"] = percentile(departures.latencies_us, 0.50);
  state.counters["p99_us"] = percentile(departures.latencies_us, 0.99);
  state.counters["samples"] = static_cast<double>(departures.latencies_us.size());
  state.counters["cpu_pct_per_track"] = 100.0 * cpu / wall / static_cast<double>(tracks);
  block_on(runtime, webrtc::close_shard_peer(shard));
}

BENCHMARK(BM_ShardSampleToRtp)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
