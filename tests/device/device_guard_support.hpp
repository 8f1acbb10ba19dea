#pragma once

// What the cases of the device guard and of the toolbox commands behind it share: a claimed
// device recorded in the map of the case's own phones, and the error a guarded call answers.

#include "core/result.hpp"
#include "device/local_devices.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::device::testing {

inline void map(const LocalDevices& devices, std::string_view id, std::string_view serial) {
  ASSERT_TRUE(devices.map().record_claimed_device(id, serial));
}

template <class T> std::string guard_error_of(const Result<T>& result) {
  return result ? std::string("(succeeded)") : result.error().message;
}

} // namespace kavro::device::testing
