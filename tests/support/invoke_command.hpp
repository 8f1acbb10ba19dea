#pragma once

// Runs one front-end command through the real dispatcher and waits for its reply, as the bridge
// would deliver it.

#include "core/async/runtime.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/commands/command_registry.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/serial_lane.hpp"

#include <future>
#include <gtest/gtest.h>
#include <string>

namespace kavro::testing {

inline shell::Reply invoke_command(const shell::CommandRegistry& registry, shell::AppHandle& app,
                                   async::Runtime& runtime, std::string name, std::string args) {
  std::promise<shell::Reply> replied;
  auto reply = replied.get_future();
  shell::Invocation call;
  call.command = name;
  call.payload = shell::Payload::json_text(std::move(args));
  call.reply = [&replied](shell::Reply answer) { replied.set_value(std::move(answer)); };
  // A lane of the call's own: the call waits for its reply, so nothing ever queues behind it.
  shell::SerialLane lane;
  const shell::Dispatcher dispatcher(registry, app, runtime, lane);
  if (!dispatcher.dispatch_command(call)) {
    // Nobody would ever answer: waiting for the reply would hang the test.
    ADD_FAILURE() << name << " was not dispatched";
    return shell::Reply::failure("not dispatched");
  }
  return reply.get();
}

} // namespace kavro::testing
