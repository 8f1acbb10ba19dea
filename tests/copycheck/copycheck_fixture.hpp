#pragma once

// The copy-check commands registered over a temporary runtime root, a copy history lock and an AI
// environment of the test's own, invoked through the dispatcher as the front end's calls arrive.

#include "copycheck/copycheck_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/json/writer.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::shell {
// Failures show the reply as the front end would receive it.
inline void PrintTo(const Reply& reply, std::ostream* out) {
  *out << (reply.ok ? "ok " : "error ") << reply.json;
}
} // namespace kavro::shell

namespace kavro::copycheck::testing {

using kavro::testing::read_file;
using kavro::testing::write_file;

inline std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

inline shell::Reply error(std::string_view text) {
  return shell::Reply::failure(text);
}
inline shell::Reply ok(std::string json) {
  return shell::Reply::success(std::move(json));
}

class CopyCheckFixture : public ::testing::Test {
protected:
  CopyCheckFixture() { ai_environment.root_slot = &root_slot; }

  void SetUp() override {
    ASSERT_TRUE(root_slot.set(temp / "root"));
    CopyCheckSettings settings;
    settings.export_settings.before_create = [this](const std::filesystem::path& chosen) {
      if (before_create)
        before_create(chosen);
    };
    ASSERT_TRUE(register_copycheck_commands(registry, context, settings));
  }

  // Dispatches the call; the reply arrives whenever the command's task ends.
  std::future<shell::Reply> start(std::string name, std::string args) {
    return start_on(registry, std::move(name), std::move(args));
  }
  std::future<shell::Reply> start_on(const shell::CommandRegistry& commands, std::string name,
                                     std::string args) {
    return kavro::testing::start_command(commands, app, runtime, lane, std::move(name),
                                         std::move(args));
  }
  shell::Reply invoke(std::string name, std::string args = "{}") {
    return start(std::move(name), std::move(args)).get();
  }

  shell::Reply load() { return invoke("copy_check_load"); }
  shell::Reply save(const std::string& state_json) {
    return invoke("copy_check_save", R"({"state":)" + state_json + "}");
  }

  // Puts `bytes` in place of the history file.
  void write_history(std::string_view bytes) {
    std::filesystem::create_directories(history_folder());
    kavro::testing::write_file(history_path(), bytes);
  }

  std::filesystem::path history_folder() const { return temp / "root/copy-check"; }
  std::filesystem::path history_path() const { return history_folder() / "history.json"; }

  kavro::testing::TempFolder temp;
  shell::RuntimeRootSlot root_slot;
  // Over the test's runtime root; no case here reaches a provider.
  ai::AiServiceEnvironment ai_environment{device::testing::test_local_devices()};
  CopyCheckContext context{root_slot, ai_environment};
  // The context's copy history lock.
  PoisonableMutex& lock = context.history_lock();
  // Called with the name an export chose, just before it creates the file.
  std::function<void(const std::filesystem::path&)> before_create;
  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  // Last, so that it stops before anything its tasks use goes.
  async::Runtime runtime{async::RuntimeOptions{2, 4}};
  shell::SerialLane lane;
};

} // namespace kavro::copycheck::testing
