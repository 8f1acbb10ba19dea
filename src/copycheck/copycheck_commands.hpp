#pragma once

// The copy-check tool's commands: load and save the history, export a checked text, each with its
// file work on the blocking pool (work that breaks off answers the command's own text), and the
// AI review of a text.

#include "copycheck/copycheck_context.hpp"
#include "copycheck/detail/copy_export.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

#include <string_view>

namespace kavro::copycheck {

inline constexpr std::string_view kLoadFailed = "本地记录读取失败";
inline constexpr std::string_view kSaveFailed = "本地记录保存失败";

struct CopyCheckSettings {
  CopyExportSettings export_settings;
};

// Registers copy_check_load, copy_check_save, copy_check_export and copy_check_ai over `context`,
// which outlives the registry's use: the history under its root and lock, the AI review through
// its AI environment (the one the AI commands are registered with). The settings are copied.
[[nodiscard]] Status register_copycheck_commands(shell::CommandRegistry& registry,
                                                 CopyCheckContext& context,
                                                 CopyCheckSettings settings = {});

} // namespace kavro::copycheck
