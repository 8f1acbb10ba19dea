#pragma once

// What every part of the local device session shares: the host streaming context its captures and
// previews run on (the cloud's viewers share it), the phones of this PC (their map and the current
// device registry), the private adb its discovery, scans and commands go through (the transports
// discovery registers are the ones its commands look up), the USB device tracker's states and the
// per-phone locks of its sessions and of a touch's session start. The program builds one and hands
// it to the local commands and the tracker; a test builds its own. Every copy shares the same
// state.

#include "adb/private_adb.hpp"
#include "device/local_devices.hpp"
#include "host/capture/host_context.hpp"
#include "local/usb_device_states.hpp"

#include <memory>

namespace kavro::local {

class LocalContext {
public:
  // Fresh tracker states and locks of the context's own.
  LocalContext(host::HostContext host, device::LocalDevices devices, adb::PrivateAdb& adb);

  [[nodiscard]] const host::HostContext& host() const;
  [[nodiscard]] const device::LocalDevices& devices() const;
  [[nodiscard]] adb::PrivateAdb& adb() const;
  // Serial to the tracker's last state and generation.
  [[nodiscard]] UsbDeviceStateMap& usb_states() const;
  // The locks that make one phone's USB device sessions take turns.
  [[nodiscard]] PhoneLocks& usb_session_locks() const;
  // The locks under which one phone's control session is started by touches.
  [[nodiscard]] PhoneLocks& session_creation_locks() const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

} // namespace kavro::local
