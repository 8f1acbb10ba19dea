#pragma once

// The part of a media file name that the album keeps, for the cases of the device's media names
// and of the toolbox's album push, whose names begin with a fresh "<uuid>_".

#include <gtest/gtest.h>
#include <string>

namespace kavro::device::testing {

// The name after the "<uuid>_" prefix.
inline std::string without_id(const std::string& name) {
  EXPECT_GT(name.size(), 37u) << name;
  EXPECT_EQ(name[36], '_') << name;
  return name.substr(37);
}

} // namespace kavro::device::testing
