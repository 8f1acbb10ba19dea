#pragma once

// The folder of the packaged ADB endpoint as the shell needs to know it: the host diagnostics
// log lives in it. The device bridge owns the endpoint and builds on this module, so it records
// the folder here when it stores its endpoint, rather than the shell asking the device bridge.

#include <filesystem>
#include <optional>

namespace kavro::shell {

// Called once by the device bridge when the process's endpoint is stored; later calls change
// nothing, as the endpoint never changes either.
void record_adb_endpoint_root(const std::filesystem::path& root);

// The endpoint's folder, or nothing while the endpoint is not initialised.
std::optional<std::filesystem::path> adb_endpoint_root();

} // namespace kavro::shell
