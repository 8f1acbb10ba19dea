#pragma once

// The phones of this PC as the program knows them: the local device map (the phones the cloud
// confirmed and the serials that reach them) and the current device registry (what the latest
// discoveries found). The program builds one and hands it to every part that looks a phone up:
// the toolbox, the publish center, the AI studio's send, the local device session and the cloud
// claim. A test builds its own, and two when it needs two. Every copy shares the same state.

#include "core/result.hpp"
#include "device/current_device_registry.hpp"
#include "device/local_device_map.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace kavro::device {

class LocalDevices {
public:
  // An empty map and an empty registry of its own.
  LocalDevices();

  [[nodiscard]] LocalDeviceMap& map() const;
  [[nodiscard]] CurrentDeviceRegistry& registry() const;

  // The map against `local-device-map.json` under the runtime root: the runtime root's error, or
  // the map's own load and save errors.
  [[nodiscard]] Status load_map() const;
  [[nodiscard]] boost::asio::awaitable<Status> save_map() const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

} // namespace kavro::device
