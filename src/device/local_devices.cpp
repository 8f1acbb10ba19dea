/*
 * Holds the map, the registry and references to the adb and the runtime root in one shared block.
 * Copies point to the same block, so a change made through one is seen through the others. Loading
 * and saving first ask the root for the map's path, then leave the work to the map.
 */
#include "device/local_devices.hpp"

#include <utility>

namespace kavro::device {

struct LocalDevices::Shared {
  Shared(adb::PrivateAdb& adb, const shell::RuntimeRootSlot& root) : adb(adb), root(root) {}

  LocalDeviceMap map;
  CurrentDeviceRegistry registry;
  adb::PrivateAdb& adb;
  const shell::RuntimeRootSlot& root;
};

LocalDevices::LocalDevices(adb::PrivateAdb& adb, const shell::RuntimeRootSlot& root)
    : shared_(std::make_shared<Shared>(adb, root)) {}

// A const handle still gives a changeable map: constness covers the pointer, not the state behind
// it.
LocalDeviceMap& LocalDevices::map() const {
  return shared_->map;
}

CurrentDeviceRegistry& LocalDevices::registry() const {
  return shared_->registry;
}

adb::PrivateAdb& LocalDevices::adb() const {
  return shared_->adb;
}

Result<std::filesystem::path> LocalDevices::runtime_root() const {
  return shared_->root.root();
}

Status LocalDevices::load_map() const {
  auto path = local_device_map_path(shared_->root);
  if (!path)
    return fail(std::move(path.error()));
  return shared_->map.load(*path);
}

// The body does not start until it is awaited, so this object must live at least until then.
boost::asio::awaitable<Status> LocalDevices::save_map() const {
  auto path = local_device_map_path(shared_->root);
  if (!path)
    co_return fail(std::move(path.error()));
  // The shared state stays alive while the write is awaited, whatever the caller's copy does.
  const auto shared = shared_;
  co_return co_await shared->map.save(std::move(*path));
}

} // namespace kavro::device
