#pragma once

// Internal to adb: what only tests change of a private adb.

#include "adb/port_probe.hpp"
#include "adb/private_adb.hpp"

#include <utility>

namespace kavro::adb::detail {

struct PrivateAdbAccess {
  // From now on the private adb probes ports as `probe` says (a test's stand-in for the listeners
  // or for a probe that holds its caller). Set it while nothing of the private adb runs.
  static void probe_ports_with(PrivateAdb& adb, PortProbe probe) { adb.probe_ = std::move(probe); }
};

} // namespace kavro::adb::detail
