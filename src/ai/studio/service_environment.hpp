#pragma once

// What the AI service reads of the machine besides its arguments: the runtime root, the clock
// that stamps `updatedAt`, the key store that protects provider keys, the hand-over of
// produced media to the asset library, the transport settings of provider requests, the tables
// of the running jobs that a cancel stops, the locks of its stores and the files chosen for
// uploads. The program builds one over the process's runtime root, the system clock and the
// user's key store; tests give each case a temporary root, a manual clock and key folders of its
// own.

#include "ai/studio/job_tables.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/upload_registry.hpp"
#include "ai/transport/video_target_locks.hpp"
#include "core/clock.hpp"
#include "core/poisonable_mutex.hpp"
#include "device/local_devices.hpp"
#include "platform/protect/protect.hpp"
#include "shell/media_runtime/media_runtime.hpp"
#include "shell/runtime_root.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kavro::ai {

// The locks of the environment's stores, shared like its job tables by every copy of it.
struct AiStoreLocks {
  // Held around each read-change-write of the connections file and the preferences file
  // together (see `ai_settings_mutex`).
  std::mutex settings;
  // The save lock of each project id text (see `project_save_lock`). `projects_mutex` is held
  // only to find or insert an entry, never while a project lock is awaited, so no lock-order
  // cycle can form.
  std::mutex projects_mutex;
  std::map<std::string, std::shared_ptr<PoisonableMutex>, std::less<>> projects;
  // The save lock of each video file a provider's answer is written to (see `store_video_body`).
  VideoTargetLocks video_targets;
};

struct AiServiceEnvironment {
  // The phones a render may be sent to, and the private adb that reaches them: always given (the
  // program gives its one set, which the toolbox uses too; a test its own).
  explicit AiServiceEnvironment(device::LocalDevices local_devices)
      : local_devices(std::move(local_devices)) {}

  // Always given by whoever builds the environment (the program: the process's runtime root).
  const shell::RuntimeRootSlot* root_slot = nullptr;
  const Clock* clock = &system_clock();
  platform::ProtectOptions protect{};
  // Receives each file a project save hands to the asset library, with the project id. Empty:
  // nothing is handed over (the program gives its library's import queue, which files them under
  // `assets::kSourceAiCreator`).
  std::function<void(const std::filesystem::path& file, const std::string& project_id)>
      import_media;
  // The folder whose `vendor/` holds the packaged tools. None: the running executable's.
  std::optional<std::filesystem::path> program_folder;
  // How the packaged FFmpeg is inspected (the built-in manifest by default).
  shell::MediaRuntimeOptions media_runtime{};
  // The limits and resolver of every provider request.
  TransportSettings transport{};
  device::LocalDevices local_devices;
  // Shared by every copy of the environment, so that a job registered through one copy is
  // cancelled through another; an environment made anew has tables of its own.
  std::shared_ptr<AiJobTables> jobs = std::make_shared<AiJobTables>();
  // Shared in the same way: a project or the settings locked through one copy are locked for all.
  std::shared_ptr<AiStoreLocks> locks = std::make_shared<AiStoreLocks>();
  // The files the operator chose for uploads, shared in the same way: a token authorised through
  // one copy is sent through another. Lifetimes by the system clock; no file of a protected
  // folder is authorised.
  std::shared_ptr<UploadRegistry> uploads =
      std::make_shared<UploadRegistry>(system_clock(), shell::built_in_path_policy());
};

// The packaged FFmpeg below the environment's program folder, when that is a regular file; with
// no program folder set, the shell's `packaged_ffmpeg_path`.
std::optional<std::filesystem::path> packaged_ffmpeg(const AiServiceEnvironment& environment);

// Hands `file` to the environment's importer under the AI studio's source name.
void import_project_media(const AiServiceEnvironment& environment,
                          const std::filesystem::path& file, const std::string& project_id);

} // namespace kavro::ai
