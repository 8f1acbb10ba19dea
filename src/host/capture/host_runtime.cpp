#include "host/capture/host_runtime.hpp"

#include "shell/registries.hpp"

namespace kavro::host {
namespace {

struct ProcessHostRuntime {
  std::once_flag created;
  HostRuntime runtime;
};

} // namespace

HostRuntime make_host_runtime(std::filesystem::path adb_path,
                              std::filesystem::path scrcpy_server_path) {
  return HostRuntime{
      std::move(adb_path), std::move(scrcpy_server_path), std::make_shared<VideoCaptureRegistry>(),
      std::make_shared<AudioCaptureRegistry>(), std::make_shared<CaptureStartGate>()};
}

HostRuntime clone_host_runtime(std::filesystem::path adb_path,
                               std::filesystem::path scrcpy_server_path) {
  auto& process = shell::process_wide<ProcessHostRuntime>();
  std::call_once(process.created, [&] {
    process.runtime = make_host_runtime(std::move(adb_path), std::move(scrcpy_server_path));
  });
  return process.runtime;
}

} // namespace kavro::host
