#pragma once

// Viewer sessions played by stand-ins: each records how it was started, stays up until the test
// releases it (then it may report "end" on its writer) or until its task is stopped, and records
// that end.

#include "core/async/oneshot.hpp"
#include "host/signaling/detail/viewer_sessions.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro::host::stand_in {

struct StandInSession {
  std::string kind; // "offer" or "shard"
  Uuid session_id;
  std::string adb_serial;
  bool focus = false;
  std::vector<webrtc::IceServer> ice_servers;
  std::vector<ShardDevice> devices;
  bool stopped = false; // the task was stopped before the test released it
  bool ended = false;
};

class StandInSessions {
public:
  // What the released session sends before it ends; nothing when empty.
  std::string end_reason;

  ViewerSessionRunners runners() {
    auto self = self_.lock();
    ViewerSessionRunners made;
    made.start_offer = [self](OfferSession session) {
      StandInSession started{"offer",       session.session_id,  session.adb_serial,
                             session.focus, session.ice_servers, {}};
      return self->start(std::move(started), std::move(session.writer),
                         std::move(session.first_sample));
    };
    made.start_shard = [self](ShardSession session) {
      StandInSession started{"shard", session.session_id,  {},
                             false,   session.ice_servers, session.devices};
      return self->start(std::move(started), std::move(session.writer), FirstSampleSender());
    };
    made.ensure_device_watcher = [self](const HostRuntime&, const std::filesystem::path&) {
      std::lock_guard lock(self->mutex_);
      ++self->watchers_;
    };
    return made;
  }

  std::vector<StandInSession> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // "start N" and "stop N"/"end N" in the order they happened.
  std::vector<std::string> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  int watchers() const {
    std::lock_guard lock(mutex_);
    return watchers_;
  }
  // Lets session `index` end by itself (after sending its "end" when `end_reason` is set).
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    releases_.at(index).send(true);
  }
  // Session `index` reports its first video sample.
  bool fire_first_sample(std::size_t index) {
    std::lock_guard lock(mutex_);
    return first_samples_.at(index).send(true);
  }
  // Session `index` drops its first-sample signal unfired, as a failed negotiation does.
  void drop_first_sample(std::size_t index) {
    std::lock_guard lock(mutex_);
    first_samples_.at(index) = FirstSampleSender();
  }

private:
  struct Ending {
    StandInSessions* owner;
    std::size_t index;
    bool released = false;
    ~Ending() {
      std::lock_guard lock(owner->mutex_);
      owner->sessions_[index].ended = true;
      owner->sessions_[index].stopped = !released;
      owner->history_.push_back((released ? "end " : "stop ") + std::to_string(index));
    }
  };

  static boost::asio::awaitable<void> body(std::shared_ptr<StandInSessions> self, std::size_t index,
                                           Uuid session_id, SignalingWriter writer,
                                           async::oneshot::Receiver<bool> released,
                                           std::string end_reason) {
    Ending ending{self.get(), index};
    static_cast<void>(co_await released.recv());
    ending.released = true;
    if (!end_reason.empty()) {
      std::string end = write_outbound_signal(outbound::End{session_id, end_reason});
      static_cast<void>(co_await writer.send(std::move(end)));
    }
  }

  boost::asio::awaitable<void> start(StandInSession started, SignalingWriter writer,
                                     FirstSampleSender first_sample) {
    auto [release, released] = async::oneshot::channel<bool>();
    std::size_t index = 0;
    const Uuid id = started.session_id;
    {
      std::lock_guard lock(mutex_);
      index = sessions_.size();
      sessions_.push_back(std::move(started));
      history_.push_back("start " + std::to_string(index));
      releases_.push_back(std::move(release));
      first_samples_.push_back(std::move(first_sample));
    }
    return body(self_.lock(), index, id, std::move(writer), std::move(released), end_reason);
  }

public:
  std::weak_ptr<StandInSessions> self_;

private:
  mutable std::mutex mutex_;
  std::vector<StandInSession> sessions_;
  std::vector<std::string> history_;
  std::vector<async::oneshot::Sender<bool>> releases_;
  std::vector<FirstSampleSender> first_samples_;
  int watchers_ = 0;
};

inline std::shared_ptr<StandInSessions> make_stand_in_sessions() {
  auto made = std::make_shared<StandInSessions>();
  made->self_ = made;
  return made;
}

} // namespace kavro::host::stand_in
