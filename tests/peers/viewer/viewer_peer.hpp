#pragma once

// A viewer as the host's peers see it: a second webrtcbin that offers receive-only media
// sections and opens data channels, then decodes what arrives (openh264dec, opusdec) and records
// it: RTP payload types and timestamps, the transport-wide sequence header extension, the
// remote msid and decoded frames per section, and every data-channel message.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <gst/gst.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::peers {

using namespace std::chrono_literals;

// What a browser offers for video: VP8 first, then H.264 in the browsers' usual order and
// forms, each with NACK, PLI, FIR, REMB and transport-wide congestion control feedback.
extern const char* const kBrowserVideoCaps;
extern const char* const kBrowserAudioCaps;
// The transport-wide sequence number extension's id in the viewer's offers.
inline constexpr int kViewerTwccExtensionId = 3;

// The viewer's own SCTP timers: its retransmission timeout ceiling, the retransmissions without
// an acknowledgement after which it gives the association up, and the quiet after which it sends a
// heartbeat; 0 keeps the stack's (60 s, 10, 30 s).
struct SctpRetransmission {
  unsigned rto_max_ms = 0;
  unsigned max_retransmits = 0;
  unsigned heartbeat_interval_ms = 0;
};

// A viewer whose stack gives an association up after 5 retransmissions without an
// acknowledgement, 250 ms apart: within two seconds of the host falling silent. It counts the
// expiry of a full-sized window probe as one (as usrsctp does), so what clears its count while the
// host's window stays closed is the host's answer to its heartbeats, which it sends whenever its
// path was quiet (the stack's defaults do the same on a longer scale: 60 s between probes, a
// heartbeat after 30 s of quiet).
inline constexpr SctpRetransmission kImpatientSctp{
    .rto_max_ms = 250, .max_retransmits = 5, .heartbeat_interval_ms = 1};
// Window probes of that viewer, each after one of its retransmission timeouts: twice as many as
// it would make unanswered.
inline constexpr std::size_t kProbesPastImpatientLimit = 2 * (kImpatientSctp.max_retransmits + 1);

struct ViewerOptions {
  std::size_t video_sections = 1;
  bool audio_section = false;
  // Data channels opened before the offer, in order (a label may come twice).
  std::vector<std::string> channels;
  std::string video_caps = kBrowserVideoCaps;
  std::string audio_caps = kBrowserAudioCaps;
  bool decode = true;
  SctpRetransmission sctp_retransmission{};
};

// What the viewer's SCTP association exchanged with the host so far.
struct SctpTraffic {
  // Selective acknowledgements from the host.
  std::size_t acks = 0;
  // Packets with data the viewer sent while the host's latest acknowledgement advertised a
  // receive window too small for them: window probes, each sent when a retransmission timeout
  // of the viewer's expired.
  std::size_t window_probes = 0;
  // An ABORT went either way: the association is gone.
  bool aborted = false;
};

struct ReceivedTrack {
  guint mline = 0;
  std::string mid;
  std::string msid;               // the remote stream id webrtcbin read from the answer
  std::string kind;               // "video" or "audio"
  std::vector<int> payload_types; // one per RTP packet (first 4096)
  std::vector<std::uint32_t> frame_timestamps; // distinct RTP timestamps, in arrival order
  std::size_t packets = 0;
  std::size_t packets_with_twcc = 0;
  std::size_t frames_decoded = 0;
};

struct ChannelMessage {
  std::vector<std::uint8_t> data;
  bool text = false;
};

class ViewerPeer {
public:
  explicit ViewerPeer(ViewerOptions options);
  ViewerPeer(const ViewerPeer&) = delete;
  ViewerPeer& operator=(const ViewerPeer&) = delete;
  ~ViewerPeer();

  // The offer as JSON, with the candidates gathered within `gathering_limit`.
  std::string make_offer(std::chrono::milliseconds gathering_limit = 3s);
  // Applies the host's answer; false (see error()) when webrtcbin refuses it.
  bool apply_answer(std::string_view answer_json);
  const std::string& error() const { return error_; }

  bool wait_connected(std::chrono::milliseconds limit);
  // Ends the DTLS session with a close_notify and leaves ICE up, as a browser closing its peer
  // does; nothing more is sent or received after it.
  void close_transport();
  // Opens one more data channel on the running connection.
  void open_channel(const std::string& label);
  // Until `index`-th channel with `label` is open.
  bool wait_channel_open(std::string_view label, std::chrono::milliseconds limit,
                         std::size_t index = 0);
  bool wait_channel_closed(std::string_view label, std::chrono::milliseconds limit,
                           std::size_t index = 0);
  bool send(std::string_view label, const std::vector<std::uint8_t>& data, bool as_text = false,
            std::size_t index = 0);
  // The bytes sent on the channel that have not yet left for the host's side: they stay while
  // the host's window is closed.
  std::uint64_t buffered_amount(std::string_view label, std::size_t index = 0);
  // Until at most `bytes` wait to leave, as a browser's sender waits for bufferedamountlow.
  bool wait_buffered_at_most(std::string_view label, std::uint64_t bytes,
                             std::chrono::milliseconds limit, std::size_t index = 0);

  // Messages the host sent on channels of `label`, in arrival order.
  std::vector<ChannelMessage> received(std::string_view label) const;
  // Messages on the `index`-th channel with `label`.
  std::vector<ChannelMessage> received_on(std::string_view label, std::size_t index) const;
  bool wait_received(std::string_view label, std::size_t count, std::chrono::milliseconds limit);

  SctpTraffic sctp_traffic() const;
  // Until `predicate(sctp_traffic())` holds.
  bool wait_sctp_traffic(std::chrono::milliseconds limit,
                         const std::function<bool(const SctpTraffic&)>& predicate);

  // In the order of their media sections.
  std::vector<ReceivedTrack> tracks() const;
  // Until `tracks` sections each decoded at least `frames` frames.
  bool wait_frames(std::size_t tracks, std::size_t frames, std::chrono::milliseconds limit);

  GstElement* webrtcbin() const { return webrtc_; }

private:
  struct Channel;
  static void on_pad_added(GstElement*, GstPad* pad, gpointer self);
  static void on_element_added(GstBin*, GstElement* element, gpointer self);
  static GstPadProbeReturn on_sctp_in(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_sctp_out(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_decoded(GstPad*, GstPadProbeInfo* info, gpointer self);
  static void on_channel_open(GObject* channel, gpointer self);
  static void on_channel_close(GObject* channel, gpointer self);
  static void on_channel_data(GObject* channel, GBytes* data, gpointer self);
  static void on_channel_string(GObject* channel, const gchar* text, gpointer self);

  template <class Predicate> bool wait_for(std::chrono::milliseconds limit, Predicate predicate);
  ReceivedTrack* track_of(GstPad* pad);
  Channel* channel_of(GObject* channel);
  Channel* find_channel(std::string_view label, std::size_t index);
  void decode(GstPad* pad, const std::string& kind);

  ViewerOptions options_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::string error_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<GstPad*, ReceivedTrack> tracks_;
  std::vector<std::unique_ptr<Channel>> channels_;
  SctpTraffic sctp_;
  bool host_window_closed_ = false;
};

// Access units of a test picture (moving ball, 320x240, IDR every 10 frames) in Annex B form,
// made with openh264enc.
std::vector<std::vector<std::uint8_t>> make_h264_access_units(std::size_t count);
// 20 ms Opus packets of a tone, made with opusenc.
std::vector<std::vector<std::uint8_t>> make_opus_packets(std::size_t count);

} // namespace kavro::peers
