#pragma once

// The application context: the configuration and the command handlers of every module, made
// once before the event loop starts and kept for the life of the program.

#include "app/app_config.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

#include <memory>

namespace kavro::app {

struct AppContext {
  AppConfiguration configuration;
  shell::CommandRegistry registry;
};

Result<std::unique_ptr<AppContext>> create_app_context();

} // namespace kavro::app
