#pragma once

// What the AI service reads of the machine besides its arguments: the runtime root, the clock
// that stamps `updatedAt`, the key store that protects provider keys, the hand-over of
// produced media to the asset library, the transport settings of provider requests and the tables
// of the running jobs that a cancel stops. The program uses `process_ai_environment`; tests give
// each case a temporary root, a manual clock and key folders of its own.

#include "ai/transport/client.hpp"
#include "core/async/job_table.hpp"
#include "core/clock.hpp"
#include "platform/protect/protect.hpp"
#include "shell/media_runtime/media_runtime.hpp"
#include "shell/runtime_root.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavro::ai {

// The source name under which the AI studio's files enter the asset library.
inline constexpr std::string_view kAssetSource = "AI_CREATOR";

inline constexpr std::size_t kMostAsyncImageJobs = 1000;

// The running jobs that `ai_cancel_job` stops by their id: the scene video jobs, one per scene of
// a project (the table's key), and the asynchronous image and voice-over tasks, 1000 at most.
struct AiJobTables {
  async::JobTable video;
  async::JobTable async_media{kMostAsyncImageJobs};
};

struct AiServiceEnvironment {
  const shell::RuntimeRootSlot* root_slot = &shell::runtime_root_slot();
  const Clock* clock = &system_clock();
  platform::ProtectOptions protect{};
  // Receives each file a project save hands to the asset library, with the project id. Empty:
  // nothing is handed over (the program gives its library's import queue).
  std::function<void(const std::filesystem::path& file, const std::string& project_id)>
      import_media;
  // The folder whose `vendor/` holds the packaged tools. None: the running executable's.
  std::optional<std::filesystem::path> program_folder;
  // How the packaged FFmpeg is inspected (the built-in manifest by default).
  shell::MediaRuntimeOptions media_runtime{};
  // The limits and resolver of every provider request.
  TransportSettings transport{};
  // Shared by every copy of the environment, so that a job registered through one copy is
  // cancelled through another; an environment made anew has tables of its own.
  std::shared_ptr<AiJobTables> jobs = std::make_shared<AiJobTables>();
};

// The packaged FFmpeg below the environment's program folder, when that is a regular file; with
// no program folder set, the shell's `packaged_ffmpeg_path`.
std::optional<std::filesystem::path> packaged_ffmpeg(const AiServiceEnvironment& environment);

// The process's environment: the process runtime root, the system clock and the user's key
// store; the program adds its asset library's import queue to a copy.
const AiServiceEnvironment& process_ai_environment();

// Hands `file` to the environment's importer under the AI studio's source name.
void import_project_media(const AiServiceEnvironment& environment,
                          const std::filesystem::path& file, const std::string& project_id);

} // namespace kavro::ai
