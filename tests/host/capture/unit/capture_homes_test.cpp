// Which single-thread runtime each phone's capture runs on.
#include "core/async/runtime.hpp"
#include "host/capture/detail/capture_homes.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::host {
namespace {

struct Choice {
  std::string serial;
  std::size_t runtime;
};

TEST(CaptureHomes, a_new_phone_gets_the_runtime_with_the_fewest_phones_and_keeps_it) {
  async::SingleThreadRuntimes runtimes(3, "homes-probe");
  CaptureHomes homes(runtimes);
  const std::vector<Choice> choices{
      {"a", 0}, {"b", 1}, {"c", 2}, {"a", 0}, {"d", 0}, {"b", 1},
      {"e", 1}, {"f", 2}, {"g", 0}, {"f", 2}, {"h", 1}, {"c", 2},
  };
  for (const auto& choice : choices)
    EXPECT_EQ(&homes.of(choice.serial), &runtimes.at(choice.runtime)) << choice.serial;
}

TEST(CaptureHomes, each_context_spreads_its_own_phones) {
  async::SingleThreadRuntimes runtimes(2, "homes-probe");
  CaptureHomes first(runtimes);
  CaptureHomes second(runtimes);
  EXPECT_EQ(&first.of("a"), &runtimes.at(0));
  EXPECT_EQ(&first.of("b"), &runtimes.at(1));
  EXPECT_EQ(&second.of("b"), &runtimes.at(0));
  EXPECT_EQ(&second.of("a"), &runtimes.at(1));
}

} // namespace
} // namespace kavro::host
