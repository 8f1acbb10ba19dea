#pragma once

// Calls a registered command through the dispatcher, as the front end's calls arrive.

#include "core/async/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/serial_lane.hpp"
#include "tests/support/fake_app_handle.hpp"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>

namespace kavro::testing {

// Dispatches the call; the reply arrives whenever the command's task ends. The calls of one test
// share `lane`, as the front end's calls share the program's.
inline std::future<shell::Reply> start_command(const shell::CommandRegistry& commands,
                                               FakeAppHandle& app, async::Runtime& runtime,
                                               shell::SerialLane& lane, std::string name,
                                               std::string args) {
  auto replied = std::make_shared<std::promise<shell::Reply>>();
  auto reply = replied->get_future();
  shell::Invocation call;
  call.command = std::move(name);
  call.payload = shell::Payload::json_text(std::move(args));
  call.reply = [replied](shell::Reply answer) { replied->set_value(std::move(answer)); };
  const shell::Dispatcher dispatcher(commands, app, runtime, lane);
  EXPECT_TRUE(dispatcher.dispatch_command(call)) << call.command;
  return reply;
}

} // namespace kavro::testing
