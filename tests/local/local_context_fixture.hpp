#pragma once

// A local context of a test's own: the test program's one host context (as the program's local
// and cloud sides share theirs) with phones, tracker states and locks of the context's own, its
// phones reached through the test program's private adb, whose endpoint the test program set up
// and whose registry its phones are in.

#include "device/local_devices.hpp"
#include "local/local_context.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"

namespace kavro::local::testing {

inline LocalContext test_local_context() {
  return LocalContext(host::testing::shared_test_host_context(),
                      device::testing::test_local_devices());
}

} // namespace kavro::local::testing
