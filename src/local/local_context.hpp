#pragma once

// What every part of the local device session shares: the host streaming context its captures and
// previews run on (the cloud's viewers share it), the phones of this PC (their map, the current
// device registry and the private adb its discovery, scans and commands go through: one adb, so
// the transports discovery registers are the ones its commands look up), the USB device tracker's
// states, the per-phone locks of its sessions and of a touch's session start, whether the claim's
// follow-up is pending, and where it finds the packaged adb and scrcpy server. The program
// builds one and hands it to the local commands and the tracker; a test builds its own. Every
// copy shares the same state.

#include "adb/private_adb.hpp"
#include "device/local_devices.hpp"
#include "host/capture/host_context.hpp"
#include "local/usb_device_states.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace kavro::local {

// Where the local device session finds the packaged adb and scrcpy server, asked again at every
// use. A context's own are its private adb's endpoint adb and the packaged server file; tests
// point them at copies of their own.
struct LocalToolPaths {
  std::function<Result<std::filesystem::path>()> adb;
  std::function<Result<std::filesystem::path>()> scrcpy_server;
};

class LocalContext {
public:
  // Fresh tracker states and locks of the context's own.
  LocalContext(host::HostContext host, device::LocalDevices devices);

  [[nodiscard]] const host::HostContext& host() const;
  [[nodiscard]] const device::LocalDevices& devices() const;
  // The devices' private adb.
  [[nodiscard]] adb::PrivateAdb& adb() const;
  // Serial to the tracker's last state and generation.
  [[nodiscard]] UsbDeviceStateMap& usb_states() const;
  // The locks that make one phone's USB device sessions take turns.
  [[nodiscard]] PhoneLocks& usb_session_locks() const;
  // The locks under which one phone's control session is started by touches.
  [[nodiscard]] PhoneLocks& session_creation_locks() const;
  [[nodiscard]] LocalToolPaths& tool_paths() const;
  // True while the claim's follow-up waits or runs.
  [[nodiscard]] std::atomic<bool>& delayed_claim_started() const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

} // namespace kavro::local
