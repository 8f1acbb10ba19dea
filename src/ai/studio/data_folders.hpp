#pragma once

// Where the AI service keeps its data: the application data root, which is the runtime root
// fixed at start-up, and below it the projects folder `KavroProjects`.

#include "core/result.hpp"
#include "shell/runtime_root.hpp"

#include <filesystem>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kProjectsFolder = "KavroProjects";
inline constexpr std::string_view kProjectsFolderNotCreated = "无法创建作品目录：";

// The runtime root, or the shell's "Kavro runtime is not initialized". Creates nothing.
Result<std::filesystem::path> app_data_root(const shell::RuntimeRootSlot& root_slot);

// `KavroProjects` below the root, created with its missing ancestors on every call.
Result<std::filesystem::path> projects_root_dir(const shell::RuntimeRootSlot& root_slot);

} // namespace kavro::ai
