#pragma once

// The AI studio's commands that call providers or produce videos: chat, model discovery,
// protocol detection, the media connection test, and the render, export and phone sending of a
// project's video.

#include "ai/studio/provider_tests.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

#include <memory>

namespace kavro::ai {

// `ai_test_media_provider` is registered only with the scene generation that makes its sample.
Status register_ai_creation_commands(shell::CommandRegistry& registry,
                                     const std::shared_ptr<const AiServiceEnvironment>& environment,
                                     MediaSampleGeneration generate_sample = {});

} // namespace kavro::ai
