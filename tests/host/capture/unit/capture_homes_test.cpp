// Which single-thread runtime each phone's capture runs on, and how long it keeps it.
#include "core/async/runtime.hpp"
#include "host/capture/detail/capture_homes.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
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
  auto homes = std::make_shared<CaptureHomes>(runtimes);
  const std::vector<Choice> choices{
      {"a", 0}, {"b", 1}, {"c", 2}, {"a", 0}, {"d", 0}, {"b", 1},
      {"e", 1}, {"f", 2}, {"g", 0}, {"f", 2}, {"h", 1}, {"c", 2},
  };
  std::vector<CaptureHomes::Place> held;
  for (const auto& choice : choices) {
    held.push_back(homes->take(choice.serial));
    EXPECT_EQ(&held.back().runtime(), &runtimes.at(choice.runtime)) << choice.serial;
  }
}

TEST(CaptureHomes, each_context_spreads_its_own_phones) {
  async::SingleThreadRuntimes runtimes(2, "homes-probe");
  auto first = std::make_shared<CaptureHomes>(runtimes);
  auto second = std::make_shared<CaptureHomes>(runtimes);
  const auto first_a = first->take("a");
  const auto first_b = first->take("b");
  const auto second_b = second->take("b");
  const auto second_a = second->take("a");
  EXPECT_EQ(&first_a.runtime(), &runtimes.at(0));
  EXPECT_EQ(&first_b.runtime(), &runtimes.at(1));
  EXPECT_EQ(&second_b.runtime(), &runtimes.at(0));
  EXPECT_EQ(&second_a.runtime(), &runtimes.at(1));
}

// A phone keeps its runtime while any place of it is held (its capture, a forwarder of a viewer);
// with the last one it is forgotten and its runtime counts one phone fewer.
TEST(CaptureHomes, a_phone_whose_last_place_goes_gives_its_runtime_back) {
  async::SingleThreadRuntimes runtimes(2, "homes-probe");
  auto homes = std::make_shared<CaptureHomes>(runtimes);
  std::optional<CaptureHomes::Place> capture = homes->take("a");
  std::optional<CaptureHomes::Place> forwarder = homes->take("a");
  const auto other = homes->take("b");
  EXPECT_EQ(homes->phone_counts(), (std::vector<std::size_t>{1, 1}));
  capture.reset();
  EXPECT_EQ(homes->phone_counts(), (std::vector<std::size_t>{1, 1}));
  capture = homes->take("a");
  EXPECT_EQ(&capture->runtime(), &runtimes.at(0)) << "kept through the forwarder's place";
  // A place handed on is held once.
  auto handed = std::move(*forwarder);
  forwarder.reset();
  capture.reset();
  EXPECT_EQ(homes->phone_counts(), (std::vector<std::size_t>{1, 1}));
  { const auto gone = std::move(handed); }
  EXPECT_EQ(homes->phone_counts(), (std::vector<std::size_t>{0, 1}));
  const auto next = homes->take("c");
  EXPECT_EQ(&next.runtime(), &runtimes.at(0));
}

// A wireless phone comes back under a new "ip:port" serial at each reconnection: its old serials
// leave no trace, and the threads stay evenly loaded.
TEST(CaptureHomes, phones_that_come_and_go_leave_every_count_at_zero) {
  async::SingleThreadRuntimes runtimes(3, "homes-probe");
  auto homes = std::make_shared<CaptureHomes>(runtimes);
  const auto usb = homes->take("usb-phone");
  for (int reconnect = 0; reconnect < 500; ++reconnect) {
    const std::string serial = "192.168.1.20:" + std::to_string(40000 + reconnect);
    auto capture = homes->take(serial);
    const auto viewer = homes->take(serial);
    EXPECT_EQ(&viewer.runtime(), &capture.runtime());
    EXPECT_NE(&capture.runtime(), &usb.runtime()) << reconnect;
  }
  EXPECT_EQ(homes->phone_counts(), (std::vector<std::size_t>{1, 0, 0}));
}

} // namespace
} // namespace kavro::host
