#pragma once

// The phones of a case's own as most cases want them: reached through the test program's private
// adb, their map's file under the process's runtime root (which the phone simulators set).

#include "device/local_devices.hpp"
#include "shell/runtime_root.hpp"
#include "tests/support/test_private_adb.hpp"

namespace kavro::device::testing {

inline LocalDevices test_local_devices() {
  return LocalDevices(kavro::testing::test_private_adb(), shell::runtime_root_slot());
}

} // namespace kavro::device::testing
