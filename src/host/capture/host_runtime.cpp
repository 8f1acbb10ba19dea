#include "host/capture/host_runtime.hpp"

#include "host/capture/encoder_adaptation.hpp"
#include "shell/registries.hpp"

#include <mutex>

namespace kavro::host {
namespace {

struct ProcessHostRuntime {
  std::once_flag created;
  HostRuntime runtime;
};

} // namespace

HostRuntime make_host_runtime(std::filesystem::path adb_path,
                              std::filesystem::path scrcpy_server_path, CaptureSettings settings) {
  return HostRuntime{std::move(adb_path),
                     std::move(scrcpy_server_path),
                     std::make_shared<VideoCaptureRegistry>(),
                     std::make_shared<AudioCaptureRegistry>(),
                     std::make_shared<CaptureStartGate>(),
                     std::make_shared<const CaptureSettings>(std::move(settings))};
}

HostRuntime clone_host_runtime(std::filesystem::path adb_path,
                               std::filesystem::path scrcpy_server_path) {
  auto& process = shell::process_wide<ProcessHostRuntime>();
  std::call_once(process.created, [&] {
    process.runtime = make_host_runtime(std::move(adb_path), std::move(scrcpy_server_path));
  });
  return process.runtime;
}

Result<EncoderAdaptationCache*> adaptation_of(const HostRuntime& runtime) {
  if (runtime.settings->adaptation != nullptr)
    return runtime.settings->adaptation;
  return encoder_adaptation();
}

void observe_control_activity(const HostRuntime& runtime, std::string_view serial) {
  // A control event is carried out whatever the adaptation answers: a broken adaptation ends the
  // phone's capture, which meets the same lock with its next frame.
  if (auto adaptation = adaptation_of(runtime))
    static_cast<void>((*adaptation)->observe(serial));
}

void log_capture_event(const HostRuntime& runtime, std::string_view name,
                       const json::Value& details) {
  shell::record_host_event(runtime.settings->events, name, details);
}

} // namespace kavro::host
