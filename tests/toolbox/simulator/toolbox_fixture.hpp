#pragma once

// The toolbox's device commands run on the phone fixture as it is.

#include "tests/device/simulator/phone_fixture.hpp"

namespace kavro::toolbox::testing {

using device::testing::entries_in;
using device::testing::error_of;
using device::testing::kRealAdb;

class ToolboxSimulator : public device::testing::PhoneSimulator {};

} // namespace kavro::toolbox::testing
