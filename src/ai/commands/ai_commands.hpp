#pragma once

// The AI studio's commands of this module: each handler reads its arguments into records, calls
// the store it belongs to and answers the JSON the front end reads, or the store's error text.

#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::ai {

// Registers the project, connection, preference, capability, scene media, music, generation job
// and video commands, and those of creation_commands.hpp with the connection test's generation.
// The environment is copied.
[[nodiscard]] Status register_ai_commands(shell::CommandRegistry& registry,
                                          const AiServiceEnvironment& environment);

} // namespace kavro::ai
