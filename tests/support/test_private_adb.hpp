#pragma once

// The one private adb of a test program: what the program builds at start-up, tests reach here.
// Every fixture, helper and case of one test program that runs adb through the private server
// uses this one, so that the transports its discovery records are the ones its commands check; a
// case that needs a second server's parts builds its own `adb::PrivateAdb`.

#include "adb/private_adb.hpp"

namespace kavro::testing {

// Built as the program builds its own, so the broker's bound follows ZELT_ADB_MAX_COMMANDS here
// too; never destroyed, as the program's is not.
inline adb::PrivateAdb& test_private_adb() {
  static adb::PrivateAdb* const adb = adb::make_environment_private_adb().release();
  return *adb;
}

} // namespace kavro::testing
