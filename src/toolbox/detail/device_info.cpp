/*
 * Turns the text replies of several adb queries into one phone summary. query_local_device_info
 * opens the device, uses the state query as a gate, then runs the remaining queries one after
 * another and passes their output to the parsers above it, which never touch adb themselves. The
 * network part is a chain: the route table names an interface, that interface selects the address
 * query, and the route table is consulted again when the chain yields no address. Parsers that may
 * find nothing return an empty optional, so a missing reply and an unrecognised one end up alike.
 */
#include "toolbox/detail/device_info.hpp"

#include "core/text/output_text.hpp"
#include "core/text/utf8.hpp"
#include "device/device_guard.hpp"
#include "device/phone_probes.hpp"
#include "device/wm_size.hpp"

#include <vector>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;

// The token after the first `key` token that has a successor.
std::optional<std::string> token_after(const std::vector<std::string_view>& tokens,
                                       std::string_view key) {
  // Comparing `i + 1` keeps the successor in range and also copes with an empty list, where
  // `size() - 1` would wrap round. A key that stands last has no value and gives none.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == key)
      return std::string(tokens[i + 1]);
  }
  return std::nullopt;
}

} // namespace

// Picks one line first and reads its "dev" token afterwards: "default dev wlan0 scope link" gives
// "wlan0". A default line without "dev" gives none, since the fallback below runs only when no
// default line exists.
std::optional<std::string> parse_default_route_interface(std::string_view routes) {
  const auto lines = text::output_lines(routes);
  std::optional<std::string_view> found;
  for (const auto line : lines) {
    const auto tokens = text::output_tokens(line);
    if (!tokens.empty() && tokens.front() == "default") {
      found = line;
      break;
    }
  }
  // Tables without a default line can still name an interface, so the first route that mentions a
  // device stands in.
  if (!found) {
    for (const auto line : lines) {
      if (line.find(" dev ") != std::string_view::npos) {
        found = line;
        break;
      }
    }
  }
  if (!found)
    return std::nullopt;
  return token_after(text::output_tokens(*found), "dev");
}

std::optional<std::string> parse_interface_ipv4(std::string_view addresses,
                                                std::string_view interface_name) {
  for (const auto line : text::output_lines(addresses)) {
    const auto tokens = text::output_tokens(line);
    if (tokens.size() < 2)
      continue;
    std::string_view second = tokens[1];
    // Some layouts write the interface as "wlan0:", so trailing colons go before the exact
    // comparison; "wlan01" does not match "wlan0".
    while (second.ends_with(':'))
      second.remove_suffix(1);
    if (second != interface_name)
      continue;
    const auto address = token_after(tokens, "inet");
    if (!address)
      continue;
    // Drops the prefix length. Without a slash `find` gives npos, and `substr` then keeps the
    // whole token.
    const auto bare = address->substr(0, address->find('/'));
    if (bare.empty())
      return std::nullopt;
    return bare;
  }
  return std::nullopt;
}

// Scans the whole table as one token list, so the first "src" on any line wins, even on a route
// other than the one that named the interface.
std::optional<std::string> parse_route_source_address(std::string_view routes) {
  return token_after(text::output_tokens(routes), "src");
}

std::string_view network_type_name(std::string_view interface_name) {
  std::string lowered(interface_name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  struct Kind {
    std::string_view prefix;
    std::string_view name;
  };
  // No prefix here begins another one, so the order has no effect; a longer prefix that extends an
  // existing one would have to stand before it.
  static constexpr Kind kKinds[] = {
      {"wlan", "Wi-Fi"},   {"wifi", "Wi-Fi"},     {"rmnet", "移动数据"}, {"ccmni", "移动数据"},
      {"pdp", "移动数据"}, {"radio", "移动数据"}, {"eth", "以太网"},     {"tun", "VPN"},
      {"tap", "VPN"},      {"ppp", "VPN"},        {"wg", "VPN"},
  };
  if (lowered.empty())
    return "未知";
  for (const auto& kind : kKinds) {
    if (lowered.starts_with(kind.prefix))
      return kind.name;
  }
  return "未知";
}

std::optional<std::string> parse_battery_level(std::string_view dump) {
  for (const auto line : text::output_lines(dump)) {
    const auto trimmed = text::trim(line);
    // The key must open the trimmed line, and 6 is its length: "  level: 85" gives "85". The value
    // stays text and is not checked to be a number.
    if (trimmed.starts_with("level:"))
      return std::string(text::trim(trimmed.substr(6)));
  }
  return std::nullopt;
}

asio::awaitable<Result<DeviceInfo>> query_local_device_info(device::LocalDevices devices,
                                                            std::string device_id,
                                                            device::DeviceAdbLimits limits) {
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  std::vector<std::string> state_args{"get-state"};
  auto state = co_await device::run_on_device(*device, std::move(state_args), {});
  if (!state)
    co_return fail(std::move(state.error()));
  // Both references point into `device`, which lives in the coroutine frame and so outlasts the
  // awaits below.
  const adb::AdbClient& client = device->client;
  const std::string& serial = device->serial;

  DeviceInfo info;
  info.adbState = std::string(text::trim(*state));
  info.brand = co_await device::adb_getprop(client, serial, "ro.product.brand");
  info.model = co_await device::adb_getprop(client, serial, "ro.product.model");
  info.androidVersion = co_await device::adb_getprop(client, serial, "ro.build.version.release");

  std::vector<std::string> screen_args{"wm", "size"};
  if (auto screen = co_await device::adb_shell_text(client, serial, std::move(screen_args))) {
    // The raw text is kept even when it does not parse; width and height are set together or both
    // stay null.
    info.resolution = std::string(text::trim(*screen));
    if (const auto size = device::parse_wm_size(*info.resolution)) {
      info.width = size->width;
      info.height = size->height;
    }
  }
  std::vector<std::string> battery_args{"dumpsys", "battery"};
  if (auto battery = co_await device::adb_shell_text(client, serial, std::move(battery_args)))
    info.battery = parse_battery_level(*battery);

  std::vector<std::string> route_args{"ip", "route"};
  // A failed query becomes empty text, which both route parsers read as no match, leaving the
  // interface and address null.
  const std::string routes =
      (co_await device::adb_shell_text(client, serial, std::move(route_args)))
          .value_or(std::string());
  info.networkInterface = parse_default_route_interface(routes);
  if (info.networkInterface) {
    // The interface came from the phone's output: it reaches the phone's shell as one quoted
    // word, so a name with shell meaning cannot run anything there.
    std::vector<std::string> address_args{
        "ip",    "-o",    "-4", "addr", "show", "dev", device::shell_quoted(*info.networkInterface),
        "scope", "global"};
    const std::string addresses =
        (co_await device::adb_shell_text(client, serial, std::move(address_args)))
            .value_or(std::string());
    info.ip = parse_interface_ipv4(addresses, *info.networkInterface);
  }
  if (!info.ip)
    info.ip = parse_route_source_address(routes);
  info.networkType =
      std::string(info.networkInterface ? network_type_name(*info.networkInterface) : "未知");
  info.serial = serial;
  co_return info;
}

} // namespace kavro::toolbox
