/*
 * Assembles the runtime that captures work with and forwards its adaptation, activity and logging
 * calls to the context. Both factories end in one helper and differ in whose registries, gate and
 * thread homes they pass: the context's own or a newly made set. Either way the events and the
 * adaptation remain the context's.
 */
#include "host/capture/host_runtime.hpp"

#include "host/capture/encoder_adaptation.hpp"

namespace kavro::host {

namespace {

HostRuntime runtime_of(HostContext context, std::filesystem::path adb_path,
                       std::filesystem::path scrcpy_server_path, const HostCaptures& captures,
                       CaptureSettings settings) {
  // Built before the context is moved into the result, since the tool takes the private adb from
  // it.
  auto adb = context.adb_tool(std::move(adb_path));
  return HostRuntime{std::move(context),
                     std::move(adb),
                     std::move(scrcpy_server_path),
                     captures.video,
                     captures.audio,
                     captures.start_gate,
                     std::make_shared<const CaptureSettings>(std::move(settings)),
                     captures.homes};
}

} // namespace

HostRuntime make_host_runtime(HostContext context, std::filesystem::path adb_path,
                              std::filesystem::path scrcpy_server_path, CaptureSettings settings) {
  // A fresh set on each call, yet its homes still draw on the context's capture threads. It is
  // made first because the context is moved away in the next statement.
  const HostCaptures captures = make_host_captures(context.capture_threads());
  return runtime_of(std::move(context), std::move(adb_path), std::move(scrcpy_server_path),
                    captures, std::move(settings));
}

HostRuntime shared_host_runtime(const HostContext& context, std::filesystem::path adb_path,
                                std::filesystem::path scrcpy_server_path) {
  // The empty braces select the default settings. The captures reference stays valid during the
  // call because the caller's context keeps the shared state alive.
  return runtime_of(context, std::move(adb_path), std::move(scrcpy_server_path), context.captures(),
                    {});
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
