#include "local/local_context.hpp"

#include <utility>

namespace kavro::local {

struct LocalContext::Shared {
  Shared(host::HostContext host, device::LocalDevices devices, adb::PrivateAdb& adb)
      : host(std::move(host)), devices(std::move(devices)), adb(adb) {}

  const host::HostContext host;
  const device::LocalDevices devices;
  adb::PrivateAdb& adb;
  UsbDeviceStateMap usb_states;
  PhoneLocks usb_session_locks;
  PhoneLocks session_creation_locks;
};

LocalContext::LocalContext(host::HostContext host, device::LocalDevices devices,
                           adb::PrivateAdb& adb)
    : shared_(std::make_shared<Shared>(std::move(host), std::move(devices), adb)) {}

const host::HostContext& LocalContext::host() const {
  return shared_->host;
}

const device::LocalDevices& LocalContext::devices() const {
  return shared_->devices;
}

adb::PrivateAdb& LocalContext::adb() const {
  return shared_->adb;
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

} // namespace kavro::local
