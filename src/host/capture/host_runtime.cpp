#include "host/capture/host_runtime.hpp"

#include "host/capture/encoder_adaptation.hpp"

#include <mutex>

namespace kavro::host {

HostRuntime make_host_runtime(HostContext context, std::filesystem::path adb_path,
                              std::filesystem::path scrcpy_server_path, CaptureSettings settings) {
  auto homes = std::make_shared<CaptureHomes>(context.capture_threads());
  auto adb = context.adb_tool(std::move(adb_path));
  return HostRuntime{std::move(context),
                     std::move(adb),
                     std::move(scrcpy_server_path),
                     std::make_shared<VideoCaptureRegistry>(),
                     std::make_shared<AudioCaptureRegistry>(),
                     std::make_shared<CaptureStartGate>(),
                     std::make_shared<const CaptureSettings>(std::move(settings)),
                     std::move(homes)};
}

HostRuntime shared_host_runtime(const HostContext& context, std::filesystem::path adb_path,
                                std::filesystem::path scrcpy_server_path) {
  auto& slot = context.shared_runtime();
  std::call_once(slot.made, [&] {
    auto made = make_host_runtime(context, std::move(adb_path), std::move(scrcpy_server_path));
    slot.adb_path = std::move(made.adb.adb_path);
    slot.scrcpy_server_path = std::move(made.scrcpy_server_path);
    slot.video_captures = std::move(made.video_captures);
    slot.audio_captures = std::move(made.audio_captures);
    slot.capture_start_gate = std::move(made.capture_start_gate);
    slot.capture_homes = std::move(made.capture_homes);
  });
  return HostRuntime{context,
                     context.adb_tool(slot.adb_path),
                     slot.scrcpy_server_path,
                     slot.video_captures,
                     slot.audio_captures,
                     slot.capture_start_gate,
                     std::make_shared<const CaptureSettings>(),
                     slot.capture_homes};
}

Result<EncoderAdaptationCache*> adaptation_of(const HostRuntime& runtime) {
  return runtime.context.adaptation();
}

void observe_control_activity(const HostContext& context, std::string_view serial) {
  // A control event is carried out whatever the adaptation answers: a broken adaptation ends the
  // phone's capture, which meets the same lock with its next frame.
  if (auto adaptation = context.adaptation())
    static_cast<void>((*adaptation)->observe(serial));
}

void observe_control_activity(const HostRuntime& runtime, std::string_view serial) {
  observe_control_activity(runtime.context, serial);
}

void log_capture_event(const HostRuntime& runtime, std::string_view name,
                       const json::Value& details) {
  runtime.context.record(name, details);
}

} // namespace kavro::host
