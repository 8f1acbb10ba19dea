#pragma once

// webrtcbin's own lock held for as long as a case wants, as webrtcbin's thread holds it through
// each of its operations (applying an offer, answering, gathering statistics, following its
// transports), which over the tracks of a large shard last hundreds of milliseconds. Every read of
// webrtcbin's properties and every action on it waits for that lock. The hold is a data channel
// made on a thread of its own: webrtcbin lets its consumers prepare the channel while it holds
// the lock, and the preparation waits until the case lets go.

#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/shard_peer.hpp"

#include <condition_variable>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <mutex>
#include <thread>

namespace kavro::webrtc::testing {

class HeldWebrtcbinLock {
public:
  // Returns once the lock is held, or once webrtcbin refused the channel (held() tells).
  explicit HeldWebrtcbinLock(GstElement* webrtcbin) : webrtcbin_(webrtcbin) {
    gst_object_ref(webrtcbin_);
    handler_ = g_signal_connect(webrtcbin_, "prepare-data-channel", G_CALLBACK(&on_prepare), this);
    maker_ = std::thread([this] {
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtcbin_, "create-data-channel", "held-lock", nullptr, &channel);
      if (channel != nullptr)
        g_object_unref(channel);
      std::lock_guard lock(mutex_);
      made_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_ || made_; });
  }
  explicit HeldWebrtcbinLock(const ShardPeer& shard) : HeldWebrtcbinLock(shard.peer->webrtcbin()) {}
  HeldWebrtcbinLock(const HeldWebrtcbinLock&) = delete;
  HeldWebrtcbinLock& operator=(const HeldWebrtcbinLock&) = delete;
  ~HeldWebrtcbinLock() {
    release();
    maker_.join();
    g_signal_handler_disconnect(webrtcbin_, handler_);
    gst_object_unref(webrtcbin_);
  }

  bool held() {
    std::lock_guard lock(mutex_);
    return holding_ && !released_;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

private:
  static void on_prepare(GstElement*, GstWebRTCDataChannel*, gboolean is_local, gpointer self) {
    // The viewer's channels are prepared too; only the one this hold made waits.
    if (is_local == FALSE)
      return;
    auto& hold = *static_cast<HeldWebrtcbinLock*>(self);
    std::unique_lock lock(hold.mutex_);
    hold.holding_ = true;
    hold.changed_.notify_all();
    hold.changed_.wait(lock, [&] { return hold.released_; });
  }

  GstElement* webrtcbin_;
  gulong handler_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  bool made_ = false;
  std::thread maker_;
};

} // namespace kavro::webrtc::testing
