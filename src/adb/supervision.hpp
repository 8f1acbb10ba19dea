#pragma once

// Making sure an ADB server answers for the program before anything talks to phones: normally the
// private server on 127.0.0.1:5038 that the program starts and holds, or else a system server of
// this user already answering on 5037. Every start, check and restart serialises on one lock.

#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "core/async/mutex.hpp"
#include "core/process/child.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

namespace kavro::adb {

class PrivateAdb;

inline constexpr std::string_view kPrivateAdbExitedEarly =
    "Kavro private ADB exited before becoming ready";
inline constexpr std::string_view kPrivateAdbNotReady = "Kavro private ADB did not become ready";

// The private server this program started, if any; holding it keeps the server alive.
struct PrivateAdbState {
  std::optional<process::Child> server;
};

// The asynchronous lock around that state. The restart command takes the server out under the
// lock, stops it, releases the lock and then calls ensure_private_adb_server.
class PrivateAdbLock {
public:
  class Guard {
  public:
    PrivateAdbState& operator*() const { return *state_; }
    PrivateAdbState* operator->() const { return state_; }

  private:
    friend class PrivateAdbLock;
    Guard(async::MutexGuard lock, PrivateAdbState& state)
        : lock_(std::move(lock)), state_(&state) {}
    async::MutexGuard lock_;
    PrivateAdbState* state_;
  };

  boost::asio::awaitable<Guard> lock();

private:
  async::Mutex mutex_;
  PrivateAdbState state_;
};

struct SupervisionOptions {
  int readiness_attempts = 40;
  std::chrono::milliseconds readiness_pause{50};
  PortProbe probe{};
};

// Succeeds when the held server still runs and answers, when a system server answers on 5037, or
// when a newly started private server answers within the readiness attempts. A held server that
// has ended or no longer answers is dropped (killed) first; a new server that never answers is
// stopped.
// This for the private adb's endpoint and lock, its probes telling its notice.
boost::asio::awaitable<Status> ensure_private_adb_server(PrivateAdb& adb);
boost::asio::awaitable<Status> ensure_private_adb_server(const PackagedAdbEndpoint& endpoint,
                                                         PrivateAdbLock& lock,
                                                         SupervisionOptions options = {});

} // namespace kavro::adb
