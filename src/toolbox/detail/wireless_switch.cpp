/*
 * Takes a phone from its USB serial to a wireless one in a fixed order: check the USB side, read
 * the phone's identity and LAN address over it, switch adbd to TCP, connect, then ask the new
 * serial for its state and the same identity. Each step returns its own error text at once, so a
 * later step may rely on all earlier ones. The device map is touched only at the end, when the
 * answers of both sides have matched.
 */
#include "toolbox/detail/wireless_switch.hpp"

#include "adb/adb_command.hpp"
#include "adb/transport_registry.hpp"
#include "core/text/utf8.hpp"
#include "device/device_guard.hpp"
#include "device/local_devices.hpp"
#include "device/phone_probes.hpp"
#include "toolbox/detail/device_info.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <vector>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;

// An identity the phone reports: `settings get secure android_id`, else the serial number
// property; none when neither says anything usable.
struct Identity {
  std::string source; // which query gave it
  std::string value;
};

// Turns a query's raw output into a value that can be compared: "abc123\n" becomes "abc123", while
// blank output and the word "null", which `settings get` prints for an unset key, become none.
std::optional<std::string> usable(std::optional<std::string> value) {
  if (!value)
    return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty() || trimmed == "null")
    return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<std::optional<std::string>> android_id(const adb::AdbClient& client,
                                                       const std::string& serial) {
  std::vector<std::string> words{"settings", "get", "secure", "android_id"};
  auto output = co_await device::adb_shell_text(client, serial, std::move(words));
  co_return usable(std::move(output));
}

asio::awaitable<std::optional<std::string>> serial_number(const adb::AdbClient& client,
                                                          const std::string& serial) {
  auto value = co_await device::adb_getprop(client, serial, "ro.serialno");
  co_return usable(std::move(value));
}

} // namespace

std::optional<std::string> lan_address_of(std::string_view routes) {
  auto address = parse_route_source_address(routes);
  if (!address)
    return std::nullopt;
  boost::system::error_code error;
  // The overload with an error code reports a malformed address through `error` instead of
  // throwing out of the calling coroutine.
  const auto parsed = asio::ip::make_address_v4(*address, error);
  // Only the dotted form: it becomes the connect target and the serial, which must name the
  // phone and nothing else (inet_aton would also take "10" or "0x7f.1").
  if (error || parsed.to_string() != *address)
    return std::nullopt;
  return address;
}

asio::awaitable<Result<std::string>> convert_local_usb_to_wireless(device::LocalDevices devices,
                                                                   std::string device_id,
                                                                   device::DeviceAdbLimits limits) {
  auto usb = device::require_local_device(devices, device_id);
  if (!usb)
    co_return fail(std::move(usb.error()));
  // A network serial has the form address:port, as built further down, so a colon means that the
  // id is already mapped to a wireless connection.
  if (usb->find(':') != std::string::npos)
    co_return fail(kAlreadyWireless);
  auto made = device::device_adb_client(devices.adb(), limits);
  if (!made)
    co_return fail(std::move(made.error()));
  // `client` and `usb_serial` refer into this object, which lives in the coroutine frame and so
  // outlasts every await below.
  const device::LocalDevice device{std::move(*usb), std::move(*made)};
  const adb::AdbClient& client = device.client;
  const std::string& usb_serial = device.serial;

  // Passed without a move, because the wireless serial is asked the same question later.
  std::vector<std::string> state_args{"get-state"};
  auto usb_state = co_await adb::run_adb_for_serial(client, usb_serial, state_args);
  if (!usb_state)
    co_return fail(device::adb_failure(kUsbAdbUnavailable, usb_state.error()));
  // get-state ends its answer with a line break, hence the trim. Any state other than "device",
  // such as "offline", stops the switch before the phone is changed.
  if (text::trim(*usb_state) != "device")
    co_return fail(kUsbNotReady);

  // The identity both sides must report. Phones without a usable android_id are compared by
  // their serial number; a phone with neither cannot be shown to be the same one.
  std::optional<Identity> identity;
  if (auto id = co_await android_id(client, usb_serial))
    identity = Identity{"android_id", std::move(*id)};

  // The route and the identity are read before `tcpip`, since that command restarts adbd on the
  // phone and can interrupt the USB connection.
  std::vector<std::string> route_words{"ip", "route"};
  auto routes = co_await device::adb_shell_text(client, usb_serial, std::move(route_words));
  if (!routes)
    co_return fail(kRoutesUnreadable);
  const auto address = lan_address_of(*routes);
  if (!address)
    co_return fail(kNoLanAddress);

  if (!identity) {
    if (auto number = co_await serial_number(client, usb_serial))
      identity = Identity{"ro.serialno", std::move(*number)};
  }

  std::vector<std::string> tcpip_args{"tcpip", std::string(kWirelessPort)};
  auto tcpip = co_await adb::run_adb_for_serial(client, usb_serial, std::move(tcpip_args));
  if (!tcpip)
    co_return fail(device::adb_failure(kTcpipFailed, tcpip.error()));

  const std::string wireless = *address + ":" + std::string(kWirelessPort);
  std::vector<std::string> connect_args{"connect", wireless};
  // No serial is given because `connect` is a request to the adb server, not to a phone.
  auto connected = co_await adb::run_adb_for_serial(client, std::nullopt, std::move(connect_args));
  if (!connected)
    co_return fail(device::adb_failure(kConnectFailed, connected.error()));
  // The phone now hangs off the server that the serial-less connect reached; commands for its
  // new serial must go there too.
  if (auto port = co_await adb::async_serial_less_server_port(client.adb->probe())) {
    // Without a port nothing is registered and the switch goes on; the state query below then
    // decides whether the new serial can be reached.
    if (auto registered = client.adb->transports().register_device_transport(wireless, *port);
        !registered)
      co_return fail(std::string(kWirelessCheckFailed) + ": " + registered.error().message);
  }

  auto wireless_state = co_await adb::run_adb_for_serial(client, wireless, state_args);
  if (!wireless_state)
    co_return fail(device::adb_failure(kWirelessCheckFailed, wireless_state.error()));
  if (text::trim(*wireless_state) != "device")
    co_return fail(kWirelessNotReady);

  // With no identity from the USB side there is nothing to compare, so the switch is refused with
  // the same text as a mismatch.
  if (!identity)
    co_return fail(kIdentityMismatch);
  std::optional<std::string> wireless_identity;
  // Repeats the query that answered over USB. An android_id and a serial number are different
  // values, so falling back to the other query here would compare unlike things.
  if (identity->source == "android_id")
    wireless_identity = co_await android_id(client, wireless);
  else
    wireless_identity = co_await serial_number(client, wireless);
  if (!wireless_identity || *wireless_identity != identity->value)
    co_return fail(kIdentityMismatch);

  // The device id stays the same and only the serial behind it changes, so whoever holds the id
  // reaches the phone over the LAN from now on.
  if (auto replaced = devices.map().replace_device_serial(device_id, wireless); !replaced) {
    co_return fail(std::move(replaced.error()));
  }
  if (auto saved = co_await devices.save_map(); !saved)
    co_return fail(std::move(saved.error()));
  co_return "无线连接 " + wireless + " 已验证成功，现在可以拔掉USB线";
}

} // namespace kavro::toolbox
