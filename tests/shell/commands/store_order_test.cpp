#include "shell/commands/store_order.hpp"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace kavro::shell {
namespace {

constexpr StoreUse reads(Store store) {
  return {store, StoreAccess::reads};
}
constexpr StoreUse changes(Store store) {
  return {store, StoreAccess::changes};
}
constexpr StoreUse long_work(Store store) {
  return {store, StoreAccess::starts_after};
}
constexpr StoreUse job(Store store) {
  return {store, StoreAccess::starts_job};
}
constexpr StoreUse cancel(Store store) {
  return {store, StoreAccess::acts_on_job};
}

// Commands entered by name; a started one holds its turn until the test ends it.
class Order {
public:
  void enter(const std::string& name, StoreUse first, StoreUse second = {}) {
    order_.enter({first, second}, [this, name](StoreOrder::Turn turn, bool waited) {
      started_.push_back(name + (waited ? " (waited)" : ""));
      turns_[name] = std::move(turn);
    });
  }
  // The turn ends off the map: ending it may start others, which take turns of their own.
  void end(const std::string& name) {
    StoreOrder::Turn ending = std::move(turns_.at(name));
    turns_.erase(name);
  }
  void close() { order_.close(); }
  // What started since the last look.
  std::vector<std::string> started() { return std::exchange(started_, {}); }

private:
  std::vector<std::string> started_;
  std::map<std::string, StoreOrder::Turn> turns_;
  StoreOrder order_;
};

using Started = std::vector<std::string>;

TEST(StoreOrder, reads_share_a_store_and_a_change_waits_for_every_earlier_command_of_it) {
  Order order;
  order.enter("read 1", reads(Store::download_state));
  order.enter("read 2", reads(Store::download_state));
  order.enter("change", changes(Store::download_state));
  order.enter("read 3", reads(Store::download_state));
  EXPECT_EQ(order.started(), (Started{"read 1", "read 2"}));
  order.end("read 2");
  EXPECT_EQ(order.started(), Started{}) << "a change overtook a read sent before it";
  order.end("read 1");
  EXPECT_EQ(order.started(), Started{"change (waited)"});
  order.end("change");
  EXPECT_EQ(order.started(), Started{"read 3 (waited)"});
}

TEST(StoreOrder, long_work_waits_for_earlier_changes_and_holds_back_nothing_behind_it) {
  Order order;
  order.enter("save", changes(Store::ai_studio));
  order.enter("render", long_work(Store::ai_studio));
  order.enter("list", reads(Store::ai_studio));
  order.enter("save again", changes(Store::ai_studio));
  EXPECT_EQ(order.started(), Started{"save"});
  order.end("save");
  EXPECT_EQ(order.started(), (Started{"render (waited)", "list (waited)"}));
  order.end("list");
  // The render still runs; the second save does not wait for it.
  EXPECT_EQ(order.started(), Started{"save again (waited)"});
}

// A job's turn ends with its registration: the test ends it where the job would register.
TEST(StoreOrder, a_cancel_waits_for_the_registration_of_every_job_sent_before_it_and_nothing_more) {
  Order order;
  order.enter("save", changes(Store::ai_studio));
  order.enter("image", job(Store::ai_studio));
  order.enter("chat", long_work(Store::ai_studio));
  order.enter("render", job(Store::ai_studio));
  order.enter("cancel", cancel(Store::ai_studio));
  order.enter("list", reads(Store::ai_studio));
  EXPECT_EQ(order.started(), Started{"save"});
  order.end("save");
  // The jobs run unregistered; only the cancel waits for them.
  EXPECT_EQ(order.started(),
            (Started{"image (waited)", "chat (waited)", "render (waited)", "list (waited)"}));
  order.end("render");
  EXPECT_EQ(order.started(), Started{}) << "a cancel overtook the registration of a job before it";
  order.end("image");
  // The chat still runs and the jobs have not ended: neither holds the cancel.
  EXPECT_EQ(order.started(), Started{"cancel (waited)"});

  // A cancel holds nothing, and with no job before it, waits for nothing.
  order.enter("save again", changes(Store::ai_studio));
  order.enter("second cancel", cancel(Store::ai_studio));
  order.enter("video", job(Store::ai_studio));
  order.enter("third cancel", cancel(Store::ai_studio));
  EXPECT_EQ(order.started(), Started{"second cancel"});
  order.end("list");
  EXPECT_EQ(order.started(), Started{"save again (waited)"});
  order.end("save again");
  EXPECT_EQ(order.started(), Started{"video (waited)"});
  order.end("video");
  EXPECT_EQ(order.started(), Started{"third cancel (waited)"});
}

TEST(StoreOrder, stores_are_apart_and_commands_of_no_store_start_at_once) {
  Order order;
  order.enter("save login", changes(Store::saved_login));
  order.enter("settings", changes(Store::download_state));
  order.enter("tap", {});
  order.enter("load login", reads(Store::saved_login));
  order.enter("snapshot", reads(Store::download_state));
  EXPECT_EQ(order.started(), (Started{"save login", "settings", "tap"}));
  order.end("settings");
  EXPECT_EQ(order.started(), Started{"snapshot (waited)"});
  order.end("save login");
  EXPECT_EQ(order.started(), Started{"load login (waited)"});
}

TEST(StoreOrder, a_command_of_two_stores_waits_in_both_and_holds_both) {
  Order order;
  order.enter("configure", changes(Store::host_config));
  order.enter("map report", reads(Store::device_map));
  order.enter("claim", changes(Store::device_map), reads(Store::host_config));
  order.enter("status", reads(Store::host_config));
  order.enter("map report 2", reads(Store::device_map));
  EXPECT_EQ(order.started(), (Started{"configure", "map report"}));
  order.end("configure");
  // Reads beside the claim's read of the registration; the claim itself still waits for the map.
  EXPECT_EQ(order.started(), Started{"status (waited)"});
  order.end("map report");
  EXPECT_EQ(order.started(), Started{"claim (waited)"});
  order.end("claim");
  EXPECT_EQ(order.started(), Started{"map report 2 (waited)"});
}

TEST(StoreOrder, closing_drops_what_waits_and_takes_nothing_more) {
  Order order;
  order.enter("save", changes(Store::saved_login));
  order.enter("clear", changes(Store::saved_login));
  EXPECT_EQ(order.started(), Started{"save"});
  order.close();
  order.end("save");
  order.enter("load", reads(Store::saved_login));
  EXPECT_EQ(order.started(), Started{});
}

} // namespace
} // namespace kavro::shell
