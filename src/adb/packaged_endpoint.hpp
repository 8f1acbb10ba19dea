#pragma once

// The packaged ADB endpoint: the program's own adb executable, the folder in which its children
// keep their keys, log and temporary files, and the loopback address of the program's private
// ADB server. It is set once at start-up and read-only afterwards.

#include "core/result.hpp"
#include "shell/registries.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavro::adb {

inline constexpr std::string_view kRuntimeUnavailable = "Packaged Kavro ADB runtime is unavailable";
inline constexpr std::string_view kEndpointCannotChange = "Kavro endpoint cannot be changed";
inline constexpr std::string_view kInitializationRaced = "Kavro endpoint initialization raced";
inline constexpr std::string_view kEndpointUninitialized = "Kavro ADB endpoint is uninitialized";

// The private ADB server's port; 5037 is a system server's.
inline constexpr std::uint16_t kPrivateServerPort = 5038;

struct PackagedAdbEndpoint {
  std::filesystem::path root;     // the runtime root's `adb` folder
  std::filesystem::path adb_path; // the packaged adb executable
  boost::asio::ip::address_v4 address = boost::asio::ip::address_v4::loopback();
  std::uint16_t port = kPrivateServerPort;
};

class PrivateAdb;

// The set-once slot of an endpoint: each private adb has one, and tests make others.
using PackagedAdbEndpointSlot = shell::SetOnce<PackagedAdbEndpoint>;

// Checks both paths (absolute; the adb path an existing file), creates `logs`, `temp` and
// `profile/.android` under `root`, and stores the endpoint. Initialising again with the same
// two paths (compared component by component) succeeds; with others it fails, and so does an
// initialisation that another thread won.
[[nodiscard]] Status initialize_packaged_adb_endpoint(const std::filesystem::path& root,
                                                      const std::filesystem::path& adb_path,
                                                      PackagedAdbEndpointSlot& slot);
// The same into the private adb's slot, and the root is recorded as the program's adb folder.
[[nodiscard]] Status initialize_packaged_adb_endpoint(const std::filesystem::path& root,
                                                      const std::filesystem::path& adb_path,
                                                      PrivateAdb& adb);

// The private adb's endpoint, or "Kavro ADB endpoint is uninitialized".
Result<const PackagedAdbEndpoint*> packaged_adb_endpoint(PrivateAdb& adb);

// A copy of the private adb's packaged adb executable path, or the endpoint's error text. Every
// subsystem that runs adb outside the broker's own paths asks for it first.
Result<std::filesystem::path> packaged_adb_path(PrivateAdb& adb);

} // namespace kavro::adb
