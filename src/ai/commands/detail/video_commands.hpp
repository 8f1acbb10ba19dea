#pragma once

// The front end's two video commands: a scene video job, awaited to its end, and the real test
// submission of a video connection, cancelled at once.

#include "ai/studio/service_environment.hpp"
#include "ai/transport/client.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

#include <memory>

namespace kavro::ai {

inline constexpr std::string_view kVideoServiceNotSelected = "请选择视频服务";

// Registers `ai_generate_video` and `ai_test_video_provider`.
Status register_video_commands(shell::CommandRegistry& registry,
                               std::shared_ptr<const AiServiceEnvironment> environment,
                               TransportSettings transport = {});

} // namespace kavro::ai
