#pragma once

// The program's one private ADB server and what every adb run of the program shares with it: the
// packaged endpoint (set once at start-up), the broker that bounds short adb commands, the
// transport registry of which server reaches each phone, the supervision lock around the server
// this program holds, and the notice written once when listener ownership cannot be checked.
// They live and end together, as one object; a test that needs a second server's parts builds
// them itself.

#include "adb/broker.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>

namespace kavro::adb {

namespace detail {
struct PrivateAdbAccess;
} // namespace detail

class PrivateAdb {
public:
  // A broker of `max_commands`, no endpoint yet, an empty registry, no server held, a notice that
  // writes through `notice`, and ports probed for this user's real listeners.
  PrivateAdb(std::size_t max_commands, UncheckedOwnershipNotice::Write notice);
  PrivateAdb(const PrivateAdb&) = delete;
  PrivateAdb& operator=(const PrivateAdb&) = delete;

  [[nodiscard]] PackagedAdbEndpointSlot& endpoint() { return endpoint_; }
  [[nodiscard]] AdbCommandBroker& broker() { return broker_; }
  [[nodiscard]] TransportRegistry& transports() { return transports_; }
  [[nodiscard]] PrivateAdbLock& lock() { return lock_; }
  [[nodiscard]] UncheckedOwnershipNotice& ownership_notice() { return notice_; }
  // The probe of this user's listeners, which tells this server's notice when owners cannot be
  // read.
  [[nodiscard]] PortProbe probe() {
    PortProbe probe = probe_;
    probe.notice = &notice_;
    return probe;
  }

private:
  friend struct detail::PrivateAdbAccess;

  PackagedAdbEndpointSlot endpoint_;
  AdbCommandBroker broker_;
  TransportRegistry transports_;
  PrivateAdbLock lock_;
  UncheckedOwnershipNotice notice_;
  PortProbe probe_;
};

// The adb a caller runs, whatever its time limit: the private adb whose broker, endpoint and
// transport registry its commands go through, and the executable (it must be that endpoint's for
// anything to run). Every command for one phone, and the discovery that registered its transport,
// go through the same private adb.
struct AdbTool {
  PrivateAdb* adb = nullptr;
  std::filesystem::path adb_path;
};

// One as the program builds its own: the broker's bound from ZELT_ADB_MAX_COMMANDS (else the
// default), the notice to the shared diagnostics log.
std::unique_ptr<PrivateAdb> make_environment_private_adb();

} // namespace kavro::adb
