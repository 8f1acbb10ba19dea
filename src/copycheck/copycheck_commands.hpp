#pragma once

// The copy-check tool's commands: load and save the history, export a checked text, each with its
// file work on the blocking pool (work that breaks off answers the command's own text), and the
// AI review of a text.

#include "ai/studio/service_environment.hpp"
#include "copycheck/detail/copy_export.hpp"
#include "copycheck/detail/copy_history.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

#include <string_view>

namespace kavro::copycheck {

inline constexpr std::string_view kLoadFailed = "本地记录读取失败";
inline constexpr std::string_view kSaveFailed = "本地记录保存失败";

struct CopyCheckSettings {
  CopyHistoryFile history;
  CopyExportSettings export_settings;
};

// Registers copy_check_load, copy_check_save, copy_check_export and copy_check_ai; the AI review
// finds its connections and sends its request through `ai_environment`, the one the AI commands
// are registered with. The settings and the environment are copied.
[[nodiscard]] Status register_copycheck_commands(shell::CommandRegistry& registry,
                                                 const ai::AiServiceEnvironment& ai_environment,
                                                 CopyCheckSettings settings = {});

} // namespace kavro::copycheck
