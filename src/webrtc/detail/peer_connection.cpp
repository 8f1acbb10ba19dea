/*
 * Wraps one webrtcbin in its own pipeline and offers its signals and promises as handlers and
 * awaitables. The state sits in a shared Core, which close() and the destructor pass to a closure,
 * so teardown can outlast the PeerConnection. Signal handlers reach only PeerCallbacks, a
 * separately shared block with its own mutex. Descriptions are applied by emitting an action
 * signal with a promise and awaiting its reply. Once the local description is in place, the
 * transports are followed and the track bindings settled. Teardown takes effect once, whichever of
 * close() and the destructor gets there first.
 */
#include "webrtc/detail/peer_connection.hpp"

#include "core/async/runtime.hpp"
#include "webrtc/detail/pipeline_reaper.hpp"
#include "webrtc/detail/promise_reply.hpp"
#include "webrtc/detail/sender_feedback.hpp"

#include <cstdio>
#include <mutex>

namespace kavro::webrtc {
namespace {

constexpr std::string_view kNoWebrtcbin = "could not create webrtcbin";
constexpr std::string_view kTurnRefused = "TURN server refused: ";
constexpr std::string_view kNotStarted = "could not start the peer connection's pipeline";
constexpr std::string_view kNotStopped = "could not stop the peer connection's pipeline";
constexpr std::string_view kUnparsableSdp = "could not parse the SDP";
constexpr std::string_view kNoAnswer = "webrtcbin gave no answer";

// Counts Core objects, not PeerConnection handles, so a connection whose teardown is still pending
// is included.
std::atomic<std::size_t> live_connections{0};

GstWebRTCSDPType sdp_type(SdpType type) {
  switch (type) {
  case SdpType::Offer:
    return GST_WEBRTC_SDP_TYPE_OFFER;
  case SdpType::Pranswer:
    return GST_WEBRTC_SDP_TYPE_PRANSWER;
  case SdpType::Answer:
    return GST_WEBRTC_SDP_TYPE_ANSWER;
  case SdpType::Rollback:
    break;
  }
  return GST_WEBRTC_SDP_TYPE_ROLLBACK;
}

// Nobody reads the bus of a peer's pipeline: its messages are dropped at once instead of piling
// up, errors are written out first. A handler that drops a message owns it.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* raw_error = nullptr;
    gst_message_parse_error(message, &raw_error, nullptr);
    gst::ErrorPtr error(raw_error);
    std::fprintf(stderr, "webrtc pipeline error from %s: %s\n", GST_MESSAGE_SRC_NAME(message),
                 gst::error_text(error.get(), "unknown").c_str());
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// What webrtcbin's signal handlers reach; shared with them, never with the connection's owner.
struct PeerCallbacks {
  // Guards the members below. Handlers are copied or swapped out under it and called after it is
  // released, so a handler may register another one without deadlocking.
  std::mutex mutex;
  PeerConnection::DataChannelHandler data_channel;
  PeerConnection::CandidateHandler candidate;
  PeerConnection::Notification gathering_complete;
  // Remembers the completion for an on_gathering_complete that comes too late to see the signal.
  bool gathering_done = false;
  // Never reset: from then on new handlers and new channels are turned away.
  bool cleared = false;
  std::vector<std::shared_ptr<DataChannel>> channels;

  // Drops every handler and what it holds; the channels stop delivering messages.
  void clear() {
    // Declared outside the locked block, so whatever the handlers captured is destroyed after the
    // mutex is free. A captured object's destructor may then call back in here.
    std::vector<std::shared_ptr<DataChannel>> released;
    PeerConnection::DataChannelHandler data_channel_handler;
    PeerConnection::CandidateHandler candidate_handler;
    PeerConnection::Notification gathering_handler;
    {
      std::lock_guard lock(mutex);
      cleared = true;
      released.swap(channels);
      data_channel_handler.swap(data_channel);
      candidate_handler.swap(candidate);
      gathering_handler.swap(gathering_complete);
    }
    for (const auto& channel : released)
      channel->disconnect_handlers();
  }
};

using SharedCallbacks = std::shared_ptr<PeerCallbacks>;

// The data is the heap-allocated shared pointer that Core::connect made for this one signal.
PeerCallbacks& callbacks_of(gpointer data) {
  return **static_cast<SharedCallbacks*>(data);
}

// GLib calls this when the closure is finished with, so a handler still running during teardown
// keeps its PeerCallbacks alive.
void release_callbacks(gpointer data, GClosure*) {
  delete static_cast<SharedCallbacks*>(data);
}

void on_data_channel_signal(GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
  PeerCallbacks& callbacks = callbacks_of(data);
  auto channel = std::make_shared<DataChannel>(raw);
  PeerConnection::DataChannelHandler handler;
  {
    std::lock_guard lock(callbacks.mutex);
    // Checked under the same lock that adds the channel: either clear() finds the channel in the
    // list and disconnects it, or the channel is dropped here.
    if (callbacks.cleared)
      return;
    callbacks.channels.push_back(channel);
    handler = callbacks.data_channel;
  }
  // A channel that arrives before a handler is set is kept but not announced later.
  if (handler)
    handler(channel);
}

void on_ice_candidate_signal(GstElement*, guint, gchar* candidate, gpointer data) {
  PeerCallbacks& callbacks = callbacks_of(data);
  PeerConnection::CandidateHandler handler;
  {
    std::lock_guard lock(callbacks.mutex);
    // Copied, not swapped, because the handler runs once for each candidate.
    handler = callbacks.candidate;
  }
  if (handler)
    handler(candidate != nullptr ? candidate : "");
}

void on_gathering_state_signal(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  // The notification says only that the property changed, so the state is read back and the
  // earlier ones are ignored.
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
    return;
  PeerCallbacks& callbacks = callbacks_of(data);
  PeerConnection::Notification handler;
  {
    std::lock_guard lock(callbacks.mutex);
    callbacks.gathering_done = true;
    // Swapping empties the slot, so the handler runs at most once. Setting gathering_done under
    // the same lock leaves no gap between this and on_gathering_complete.
    handler.swap(callbacks.gathering_complete);
  }
  if (handler)
    handler();
}

} // namespace

// Everything the connection needs until its pipeline has stopped. Owners run teardown() before
// letting go of the last reference; the destructor itself only releases.
struct PeerConnection::Core {
  Core() { live_connections.fetch_add(1); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    // The tracks go before the pipeline that holds their elements, and the count drops last.
    tracks.clear();
    pipeline.reset();
    live_connections.fetch_sub(1);
  }

  gulong connect(const char* signal, GCallback handler) {
    // Each connection gets its own shared pointer on the heap, which release_callbacks frees. The
    // ids are kept for teardown to disconnect.
    gulong id = g_signal_connect_data(webrtc, signal, handler, new SharedCallbacks(callbacks),
                                      release_callbacks, GConnectFlags{});
    signal_ids.push_back(id);
    return id;
  }

  // Runs once, off GStreamer's threads. The tracks are detached first: a capture thread may
  // write to one at any moment, and a push into a pipeline on its way to NULL would wait for its
  // streaming threads to stop.
  bool teardown() {
    // Held to the end, so a second caller waits until the first has finished. The stopping
    // handlers run under it too and must not call on_stopping, since the mutex is not recursive.
    std::lock_guard lock(teardown_mutex);
    if (torn_down)
      return true;
    torn_down = true;
    state->close();
    for (const auto& track : tracks)
      track->detach();
    for (auto& handler : stopping)
      handler();
    stopping.clear();
    // create() can fail before there is a pipeline. If it fails before webrtcbin exists,
    // signal_ids is empty and the null pointer is not touched.
    if (!pipeline)
      return true;
    // The handlers are emptied before the signals are disconnected, so a signal arriving in
    // between finds nothing to call.
    callbacks->clear();
    for (gulong id : signal_ids)
      g_signal_handler_disconnect(webrtc, id);
    signal_ids.clear();
    return gst_element_set_state(pipeline.get(), GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
  }

  gst::ObjectPtr<GstElement> pipeline;
  GstElement* webrtc = nullptr; // owned by the pipeline
  SharedCallbacks callbacks = std::make_shared<PeerCallbacks>();
  std::vector<gulong> signal_ids;
  std::vector<std::shared_ptr<SampleTrack>> tracks;
  std::shared_ptr<PeerState> state = std::make_shared<PeerState>();
  std::mutex teardown_mutex;
  bool torn_down = false;
  std::vector<PeerConnection::Notification> stopping; // guarded by teardown_mutex
};

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  // The core moves into the closure and lives until teardown has returned. After a completed
  // close() that teardown finds torn_down set and does nothing more.
  reap([core = std::move(core_)]() mutable {
    core->teardown();
    core.reset();
  });
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const WebRtcApi&,
                                                               const IceConfig& ice) {
  auto core = std::make_shared<Core>();
  // Built before the first step that can fail: each early return below destroys it, and its
  // destructor hands the half-built core to the same teardown.
  std::shared_ptr<PeerConnection> connection(new PeerConnection(core));
  GstElement* pipeline = gst_pipeline_new(nullptr);
  if (pipeline == nullptr)
    return fail(kNoWebrtcbin);
  // A new element has a floating reference; sinking it gives the core a real one. webrtcbin's
  // floating reference goes to the bin instead, which is why that pointer is raw.
  core->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(pipeline)));
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (core->webrtc == nullptr)
    return fail(kNoWebrtcbin);
  gst_bin_add(GST_BIN(pipeline), core->webrtc);
  trim_sender_feedback(core->webrtc);

  gst::ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
  gst_bus_set_sync_handler(bus.get(), drop_bus_message, nullptr, nullptr);

  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (ice.stun_server)
    g_object_set(core->webrtc, "stun-server", ice.stun_server->c_str(), nullptr);
  for (const auto& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(core->webrtc, "add-turn-server", turn.uri.c_str(), &added);
    if (added == FALSE)
      return fail(std::string(kTurnRefused) + turn.url);
  }
  gather_on_every_local_address(core->webrtc);

  // Connected before the pipeline starts, so no early signal goes unheard.
  core->connect("on-data-channel", G_CALLBACK(on_data_channel_signal));
  core->connect("on-ice-candidate", G_CALLBACK(on_ice_candidate_signal));
  core->connect("notify::ice-gathering-state", G_CALLBACK(on_gathering_state_signal));
  PeerState::follow_connection(core->state, core->webrtc);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail(kNotStarted);
  }
  return connection;
}

Result<std::shared_ptr<SampleTrack>> PeerConnection::add_track(TrackSpec spec) {
  auto track = SampleTrack::add_to(GST_BIN(core_->pipeline.get()), core_->webrtc, core_->state,
                                   std::move(spec));
  // Only tracks in this list are detached at teardown and settled by set_local_description, so a
  // track belongs here before the answer is applied.
  if (track)
    core_->tracks.push_back(*track);
  return track;
}

void PeerConnection::on_data_channel(DataChannelHandler handler) {
  std::lock_guard lock(core_->callbacks->mutex);
  if (!core_->callbacks->cleared)
    core_->callbacks->data_channel = std::move(handler);
}

void PeerConnection::on_local_candidate(CandidateHandler handler) {
  std::lock_guard lock(core_->callbacks->mutex);
  if (!core_->callbacks->cleared)
    core_->callbacks->candidate = std::move(handler);
}

void PeerConnection::on_gathering_complete(Notification handler) {
  {
    std::lock_guard lock(core_->callbacks->mutex);
    if (core_->callbacks->cleared)
      return;
    // If gathering is already complete, the handler runs at once on the caller's thread, below the
    // locked block; otherwise the signal runs it later on its own thread.
    if (!core_->callbacks->gathering_done) {
      core_->callbacks->gathering_complete = std::move(handler);
      return;
    }
  }
  handler();
}

void PeerConnection::on_stopping(Notification handler) {
  std::lock_guard lock(core_->teardown_mutex);
  // A handler that comes after teardown is dropped without being called.
  if (!core_->torn_down)
    core_->stopping.push_back(std::move(handler));
}

boost::asio::awaitable<Status> PeerConnection::set_remote_description(SdpType type,
                                                                      std::string_view sdp) {
  GstSDPMessage* message = nullptr;
  // The view need not end in a null byte, so it is copied into a string for the parser.
  if (gst_sdp_message_new_from_text(std::string(sdp).c_str(), &message) != GST_SDP_OK) {
    if (message != nullptr)
      gst_sdp_message_free(message);
    co_return fail(kUnparsableSdp);
  }
  // Takes over the parsed message. It lives in the coroutine frame, so it stays valid until the
  // reply has come.
  gst::DescriptionPtr description(gst_webrtc_session_description_new(sdp_type(type), message));
  GstElement* webrtc = core_->webrtc;
  auto reply = co_await await_promise_reply([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-remote-description", description.get(), promise);
  });
  if (auto error = reply_error(reply.get()))
    co_return fail(*error);
  co_return Status{};
}

boost::asio::awaitable<Result<gst::DescriptionPtr>> PeerConnection::create_answer() {
  GstElement* webrtc = core_->webrtc;
  auto reply = co_await await_promise_reply([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
  });
  if (auto error = reply_error(reply.get()))
    co_return fail(*error);
  GstWebRTCSessionDescription* answer = nullptr;
  // The reply can be empty without being an error; answer then stays null and kNoAnswer is
  // reported. A description read from the structure is a copy that this function owns.
  if (reply) {
    gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  if (answer == nullptr)
    co_return fail(kNoAnswer);
  co_return gst::DescriptionPtr(answer);
}

// The answer is held by reference across the wait, so the caller must keep it alive until this
// completes, as negotiate_answer does in its own frame.
boost::asio::awaitable<Status>
PeerConnection::set_local_description(const GstWebRTCSessionDescription& answer) {
  GstElement* webrtc = core_->webrtc;
  auto reply = co_await await_promise_reply([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-local-description", &answer, promise);
  });
  if (auto error = reply_error(reply.get()))
    co_return fail(*error);
  // Both descriptions are in place: the transports and the tracks' sections are settled, and
  // nothing needs to ask webrtcbin about them again.
  PeerState::follow_transports(core_->state, webrtc);
  for (const auto& track : core_->tracks)
    track->settle_binding();
  co_return Status{};
}

std::optional<gst::SdpMessagePtr> PeerConnection::local_description() const {
  if (core_->state->closed())
    return std::nullopt;
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(core_->webrtc, "local-description", &raw, nullptr);
  gst::DescriptionPtr description(raw);
  if (!description || description->sdp == nullptr)
    return std::nullopt;
  // The description frees its own SDP on return, so the caller is given a separate copy.
  GstSDPMessage* copy = nullptr;
  gst_sdp_message_copy(description->sdp, &copy);
  return gst::SdpMessagePtr(copy);
}

PeerConnectionState PeerConnection::state() const {
  return core_->state->state();
}

boost::asio::awaitable<Status> PeerConnection::close() {
  // Marks the state closed at once, before the blocking teardown gets a thread, so
  // local_description() already gives nothing.
  core_->state->close();
  // The closure keeps the core alive until the teardown has returned.
  bool stopped = co_await async::run_blocking([core = core_] { return core->teardown(); });
  if (!stopped)
    co_return fail(kNotStopped);
  co_return Status{};
}

GstElement* PeerConnection::webrtcbin() const noexcept {
  return core_->webrtc;
}

std::size_t live_peer_connections() {
  return live_connections.load();
}

} // namespace kavro::webrtc
