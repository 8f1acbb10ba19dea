#pragma once

// The commands of scene image and voice-over jobs: `ai_generate_image`, `ai_generate_speech` and
// `ai_cancel_job`, each a task of the runtime.

#include "ai/media/generation_settings.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::ai {

// The environment and settings are copied.
Status register_generation_commands(shell::CommandRegistry& registry,
                                    const AiServiceEnvironment& environment,
                                    const MediaGenerationSettings& settings = {});

} // namespace kavro::ai
