#include "device/local_devices.hpp"

#include <utility>

namespace kavro::device {

struct LocalDevices::Shared {
  explicit Shared(adb::PrivateAdb& adb) : adb(adb) {}

  LocalDeviceMap map;
  CurrentDeviceRegistry registry;
  adb::PrivateAdb& adb;
};

LocalDevices::LocalDevices(adb::PrivateAdb& adb) : shared_(std::make_shared<Shared>(adb)) {}

LocalDeviceMap& LocalDevices::map() const {
  return shared_->map;
}

CurrentDeviceRegistry& LocalDevices::registry() const {
  return shared_->registry;
}

adb::PrivateAdb& LocalDevices::adb() const {
  return shared_->adb;
}

Status LocalDevices::load_map() const {
  auto path = local_device_map_path();
  if (!path)
    return fail(std::move(path.error()));
  return shared_->map.load(*path);
}

boost::asio::awaitable<Status> LocalDevices::save_map() const {
  auto path = local_device_map_path();
  if (!path)
    co_return fail(std::move(path.error()));
  // The shared state stays alive while the write is awaited, whatever the caller's copy does.
  const auto shared = shared_;
  co_return co_await shared->map.save(std::move(*path));
}

} // namespace kavro::device
