#pragma once

// The development diagnostics commands: a stable, non-reversible identifier of this installation
// that the front end sends with its sign-in, and three records with which the front end leaves
// evidence of a working start under the runtime root's `logs` folder. Every file here is written
// in place, not through the atomic save.

#include "core/clock.hpp"
#include "core/result.hpp"
#include "shell/runtime_profile.hpp"
#include "shell/runtime_root.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kInvalidNetworkDiagnostic = "Invalid Kavro network diagnostic";
// A read of the identifier file that does not hold UTF-8 text.
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";
// Put in front of the machine identifier before hashing; the same in every installation.
inline constexpr std::string_view kFingerprintPrefix = "kavro-machine:";
static_assert(kFingerprintPrefix.size() == 14);

inline constexpr std::string_view kMachineIdFile = "credentials/machine-id";
inline constexpr std::string_view kFrontendReadyFile = "logs/frontend-ready.json";
inline constexpr std::string_view kAccountVerificationFile = "logs/account-verification.json";
inline constexpr std::string_view kNetworkTargetsFile = "logs/network-targets.jsonl";

// What the commands read of the process; tests bring their own.
struct DiagnosticsEnvironment {
  const RuntimeRootSlot* root_slot = &runtime_root_slot();
  const Profile* profile = &built_in_runtime_profile();
  const Clock* clock = &system_clock();
  std::int64_t pid = current_process_id();

  static std::int64_t current_process_id();
};

// 64 lower-case hexadecimal digits of SHA-256 over the prefix and the trimmed identifier in
// `credentials/machine-id`, which the first call creates as a random version-4 UUID.
Result<std::string> machine_fingerprint(const RuntimeRootSlot& root_slot);

// Writes `logs/frontend-ready.json`.
[[nodiscard]] Status development_client_ready(const DiagnosticsEnvironment& environment);

// Writes `logs/account-verification.json` with the two counts and the profile's service.
[[nodiscard]] Status development_verification(const DiagnosticsEnvironment& environment,
                                              std::uint64_t accounts, std::uint64_t groups);

// Appends one line to `logs/network-targets.jsonl`, for a call to the profile's own service on
// an API or health path without query or fragment; anything else is refused and nothing written.
[[nodiscard]] Status development_network_record(const DiagnosticsEnvironment& environment,
                                                std::string_view method, std::string_view origin,
                                                std::string_view path, std::uint16_t status);

} // namespace kavro::shell
