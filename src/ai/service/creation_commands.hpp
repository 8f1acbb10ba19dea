#pragma once

// The AI studio's commands that call providers or produce videos: chat, model discovery,
// protocol detection, and the render, export and phone sending of a project's video.

#include "ai/service/service_environment.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

#include <memory>

namespace kavro::ai {

[[nodiscard]] Status
register_ai_creation_commands(shell::CommandRegistry& registry,
                              const std::shared_ptr<const AiServiceEnvironment>& environment);

} // namespace kavro::ai
