/*
 * Builds the settings the program runs its publish center with, wrapping the devices' private adb
 * in closures for the transfers and keeping plain pointers to the library and that adb, so both
 * must outlive any center using these settings.
 */
#include "publish/publish_center.hpp"

#include "adb/adb_command.hpp"
#include "device/local_devices.hpp"

namespace kavro::publish {
namespace {

// The private adb's endpoint, registry and broker.
TransferAdb built_in_transfer_adb(adb::PrivateAdb& adb) {
  TransferAdb transfer;
  transfer.adb_path = [&adb] { return adb::packaged_adb_path(adb); };
  transfer.private_adb = &adb;
  transfer.push_command = [&adb](std::filesystem::path adb_path, std::string serial) {
    return adb::async_packaged_adb_command(adb, std::move(adb_path), std::move(serial));
  };
  transfer.run = [](adb::AdbClient client, std::string serial, std::vector<std::string> args) {
    return adb::run_adb_for_serial(std::move(client), std::move(serial), std::move(args));
  };
  return transfer;
}

} // namespace

PublishCenterSettings built_in_publish_center_settings(assets::AssetLibrary& library,
                                                       const device::LocalDevices& devices) {
  PublishCenterSettings settings;
  settings.library = &library;
  settings.runtime = &async::default_runtime();
  settings.adb = built_in_transfer_adb(devices.adb());
  settings.clock = &system_clock();
  // The program's one device map, loaded at set-up: the toolbox's and the cloud claim's too.
  settings.device_lookup = [devices](std::string_view device_id) {
    // Reads the closure's own copy of devices, so the look-up does not depend on the caller's
    // reference staying alive.
    return devices.map().serial_for(device_id);
  };
  // The two time limits keep their declared defaults, 1800 s for a push and 10 s for the clean-up.
  return settings;
}

PublishCenter::PublishCenter(PublishCenterSettings settings) : settings_(std::move(settings)) {}

} // namespace kavro::publish
