#pragma once

// The command handlers of every module, registered in the order of the modules. The desktop
// program's application context and the headless command runner both start from this list, so
// the two can never answer different sets of commands.

#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::program {

// Registers the handlers of every module; the first failure ends it.
[[nodiscard]] Status register_program_commands(shell::CommandRegistry& registry);

} // namespace kavro::program
