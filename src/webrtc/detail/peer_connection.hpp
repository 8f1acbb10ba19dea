#pragma once

// One peer connection: a GstPipeline holding a webrtcbin (max-bundle) and the sample tracks
// linked into it. The pipeline is stopped and freed off GStreamer's and the runtime's threads
// when the connection is closed or its last handle is dropped.

#include "core/result.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/data_channel.hpp"
#include "webrtc/detail/gst_ptr.hpp"
#include "webrtc/detail/ice_config.hpp"
#include "webrtc/detail/peer_state.hpp"
#include "webrtc/detail/sample_track.hpp"
#include "webrtc/detail/webrtc_api.hpp"
#include "webrtc/session_description.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <gst/gst.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::webrtc {

class PeerConnection {
public:
  // Handlers run on webrtcbin's own thread and must not block.
  using DataChannelHandler = std::function<void(const std::shared_ptr<DataChannel>&)>;
  using CandidateHandler = std::function<void(std::string_view candidate)>;
  using Notification = std::function<void()>;

  // A started pipeline whose ICE agent gathers on every local address, loopback included, with
  // the given STUN and TURN servers. The error is the stack's text.
  static Result<std::shared_ptr<PeerConnection>> create(const WebRtcApi& api, const IceConfig& ice);

  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection();

  // Tracks are bound to the offer's sections of their kind in the order they were added.
  Result<std::shared_ptr<SampleTrack>> add_track(TrackSpec spec);

  void on_data_channel(DataChannelHandler handler);
  void on_local_candidate(CandidateHandler handler);
  // Called once when ICE gathering is complete; at once when it is complete already.
  void on_gathering_complete(Notification handler);
  // Called once, off GStreamer's threads, when the connection is closed or dropped, before its
  // pipeline stops: a stop joins the streaming threads, so whatever holds one lets it go here.
  void on_stopping(Notification handler);

  // Each gives the stack's error text on failure.
  boost::asio::awaitable<Status> set_remote_description(SdpType type, std::string_view sdp);
  boost::asio::awaitable<Result<gst::DescriptionPtr>> create_answer();
  boost::asio::awaitable<Status> set_local_description(const GstWebRTCSessionDescription& answer);

  // The local description with the candidates gathered so far.
  std::optional<gst::SdpMessagePtr> local_description() const;

  // Closed once close() ran, the stack closed the connection or the remote peer ended the
  // transport (which the stack alone still calls connected); never waits, not even while
  // webrtcbin is busy.
  PeerConnectionState state() const;

  // Detaches every track, so that no sample reaches the pipeline from then on, then stops the
  // pipeline and removes every handler; waits until that is done. Data channels and their
  // handlers are released, so the queues they fill close after the readers drained them.
  boost::asio::awaitable<Status> close();

  GstElement* webrtcbin() const noexcept;

private:
  struct Core;
  explicit PeerConnection(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
};

} // namespace kavro::webrtc
