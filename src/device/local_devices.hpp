#pragma once

// The phones of this PC as the program knows them: the local device map (the phones the cloud
// confirmed and the serials that reach them), the current device registry (what the latest
// discoveries found) and the private adb that reaches them (the server whose transports the
// discoveries registered, so a command for a phone found here goes where its discovery looked).
// The program builds one and hands it to every part that looks a phone up: the toolbox, the
// publish center, the AI studio's send, the local device session and the cloud claim. A test
// builds its own, and two when it needs two. Every copy shares the same state and adb.

#include "adb/private_adb.hpp"
#include "core/result.hpp"
#include "device/current_device_registry.hpp"
#include "device/local_device_map.hpp"
#include "shell/runtime_root.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

namespace kavro::device {

class LocalDevices {
public:
  // An empty map and an empty registry of its own, reached through `adb`, the map's file under
  // the runtime root `root` holds; both must outlive every copy.
  LocalDevices(adb::PrivateAdb& adb, const shell::RuntimeRootSlot& root);

  [[nodiscard]] LocalDeviceMap& map() const;
  [[nodiscard]] CurrentDeviceRegistry& registry() const;
  [[nodiscard]] adb::PrivateAdb& adb() const;
  // The runtime root the devices were built with, or its error: the folder of the map and of the
  // files staged on their way to or from a phone.
  [[nodiscard]] Result<std::filesystem::path> runtime_root() const;

  // The map against `local-device-map.json` under the devices' runtime root: the root's error, or
  // the map's own load and save errors.
  [[nodiscard]] Status load_map() const;
  [[nodiscard]] boost::asio::awaitable<Status> save_map() const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

} // namespace kavro::device
