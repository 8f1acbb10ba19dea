#pragma once

// A local track written one media sample at a time: appsrc -> RTP payloader -> caps filter ->
// a webrtcbin sink pad, added before the remote description is set so that webrtcbin binds it
// to the offer's section of its kind in track order.

#include "core/result.hpp"
#include "webrtc/detail/gst_ptr.hpp"
#include "webrtc/detail/offered_media.hpp"
#include "webrtc/detail/peer_state.hpp"
#include "webrtc/sample_bytes.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro::webrtc {

struct TrackSpec {
  MediaKind kind = MediaKind::Video;
  std::string track_id;
  std::string stream_id;
  // The codec the offer's section for this track settled on; none when the offer has no
  // section for it, and the track then writes nothing.
  std::optional<ChosenCodec> codec;
};

class SampleTrack {
public:
  // Builds the track's elements in `pipeline` and links them to a new sink pad of `webrtc`;
  // `peer` tells the writes whether the remote peer is still there.
  static Result<std::shared_ptr<SampleTrack>> add_to(GstBin* pipeline, GstElement* webrtc,
                                                     std::shared_ptr<const PeerState> peer,
                                                     TrackSpec spec);

  SampleTrack(const SampleTrack&) = delete;
  SampleTrack& operator=(const SampleTrack&) = delete;
  ~SampleTrack();

  const std::string& track_id() const noexcept { return spec_.track_id; }
  const std::string& stream_id() const noexcept { return spec_.stream_id; }
  std::uint32_t ssrc() const noexcept { return ssrc_; }
  // The media section the negotiation bound the track to, once it has.
  std::optional<std::string> mid() const;
  // Called once the negotiation is done: from then on the writes know whether a section is
  // bound to the track without asking the stack, whose lock may be held for long.
  void settle_binding();
  // No write reaches the pipeline from now on; returns once a write under way has finished.
  void detach();

  // Hands one sample to the payloader; its presentation time advances by `duration`, and so the
  // RTP timestamp by duration x clock rate. A track that no section is bound to (or not yet), and
  // an empty payload, write nothing. Fails once the remote peer has ended the transport or the
  // track is detached; otherwise the error is the stack's flow text. Never waits for the stack.
  Status write(SampleBytes data, std::chrono::nanoseconds duration);
  // Whether the source's queue takes `bytes` more without dropping them: a full queue would
  // discard the sample silently.
  bool has_room(std::size_t bytes) const;

private:
  SampleTrack(TrackSpec spec, std::shared_ptr<const PeerState> peer);

  TrackSpec spec_;
  std::shared_ptr<const PeerState> peer_;
  std::uint32_t ssrc_ = 0;
  gst::ObjectPtr<GstElement> source_;
  gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver_;
  std::atomic<bool> bound_{false};
  std::mutex write_mutex_;
  bool detached_ = false; // guarded by write_mutex_
  GstClockTime next_pts_ = 0;
};

} // namespace kavro::webrtc
