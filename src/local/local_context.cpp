/*
 * Keeps the state of the local device session in one heap object that copies of a context point
 * to. The accessors are const yet hand out mutable references, because constness covers the
 * pointer and not the object behind it. Such a reference is valid only while some copy of the
 * context lives.
 */
#include "local/local_context.hpp"

#include "adb/packaged_endpoint.hpp"
#include "mirror/server_file.hpp"

#include <utility>

namespace kavro::local {

struct LocalContext::Shared {
  // The parameter is already moved from when the lambda is built, so this->devices names the
  // member. The lambda keeps a reference to its adb, which requires devices to stay declared
  // before tool_paths.
  Shared(host::HostContext host, device::LocalDevices devices)
      : host(std::move(host)), devices(std::move(devices)),
        tool_paths{[&adb = this->devices.adb()] { return adb::packaged_adb_path(adb); },
                   [] { return mirror::packaged_scrcpy_server_path(); }} {}

  const host::HostContext host;
  const device::LocalDevices devices;
  UsbDeviceStateMap usb_states;
  PhoneLocks usb_session_locks;
  PhoneLocks session_creation_locks;
  LocalToolPaths tool_paths;
  std::atomic<bool> delayed_claim_started{false};
};

LocalContext::LocalContext(host::HostContext host, device::LocalDevices devices)
    : shared_(std::make_shared<Shared>(std::move(host), std::move(devices))) {}

const host::HostContext& LocalContext::host() const {
  return shared_->host;
}

const device::LocalDevices& LocalContext::devices() const {
  return shared_->devices;
}

adb::PrivateAdb& LocalContext::adb() const {
  return shared_->devices.adb();
}

UsbDeviceStateMap& LocalContext::usb_states() const {
  return shared_->usb_states;
}

PhoneLocks& LocalContext::usb_session_locks() const {
  return shared_->usb_session_locks;
}

PhoneLocks& LocalContext::session_creation_locks() const {
  return shared_->session_creation_locks;
}

LocalToolPaths& LocalContext::tool_paths() const {
  return shared_->tool_paths;
}

std::atomic<bool>& LocalContext::delayed_claim_started() const {
  return shared_->delayed_claim_started;
}

} // namespace kavro::local
