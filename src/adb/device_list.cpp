/*
 * Asks one ADB server for its phones and turns such a printed list into entries. The two halves
 * are independent: `list_adb_devices` waits for a broker permit, builds the command for the port
 * and returns adb's raw text, while `parse_adb_devices_output` works on text alone and needs no
 * server. The state tables link words, enumerators and names by position.
 */
#include "adb/device_list.hpp"

#include "adb/adb_command.hpp"
#include "adb/detail/adb_run.hpp"
#include "core/async/runtime.hpp"
#include "core/text/utf8.hpp"

#include <array>
#include <utility>

namespace kavro::adb {
namespace {

// Indexed by the enumerator's value, so this table and the next must keep the order of
// `AdbDeviceState`.
constexpr std::array<std::string_view, 7> kStateNames = {
    "Device", "Offline", "Unauthorized", "Recovery", "Bootloader", "Sideload", "Disconnected"};
// The words adb prints, in the order of the states; Disconnected has none.
constexpr std::array<std::string_view, 6> kStateWords = {"device",   "offline",    "unauthorized",
                                                         "recovery", "bootloader", "sideload"};
constexpr std::string_view kUsbPrefix = "usb:";

// An invalid byte sequence counts as part of a word. The returned views point into `line`, whose
// text must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t position = 0;
  bool in_word = false;
  while (position < line.size()) {
    const text::DecodedScalar scalar = text::decode_scalar(line, position);
    const bool blank = scalar.valid && text::is_white_space(scalar.scalar);
    if (blank && in_word)
      words.push_back(line.substr(start, position - start));
    if (!blank && !in_word)
      start = position;
    in_word = !blank;
    position += scalar.length;
  }
  // A word that runs to the end of the line has no blank after it to close it.
  if (in_word)
    words.push_back(line.substr(start));
  return words;
}

std::optional<AdbDeviceState> state_of(std::string_view word) {
  for (std::size_t i = 0; i < kStateWords.size(); ++i) {
    // The match is exact, case included; "offline" is at index 1, the value of `Offline`.
    if (kStateWords[i] == word)
      return static_cast<AdbDeviceState>(i);
  }
  return std::nullopt;
}

} // namespace

std::string_view adb_device_state_name(AdbDeviceState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

boost::asio::awaitable<AdbResult<std::string>>
list_adb_devices(AdbCommandBroker& broker, Result<const PackagedAdbEndpoint*> endpoint,
                 AdbClient client, std::uint16_t port) {
  // The slot lives until the coroutine ends, so the permit also covers the run of adb. A closed
  // broker is reported before a bad endpoint.
  auto slot = co_await broker.acquire(std::nullopt);
  if (!slot)
    co_return fail(slot.error());
  if (!endpoint)
    co_return fail(AdbError::failed(endpoint.error().message));
  const PortProbe probe = client.adb->probe();
  auto command =
      co_await async::run_blocking([&] { return adb_command_for_port(**endpoint, port, probe); });
  if (!command)
    co_return fail(AdbError::failed(command.error().message));
  command->args.push_back("devices");
  command->args.push_back("-l");
  // Like every other run, an abandoned or timed-out list is killed and reaped, not left behind.
  co_return co_await detail::run_adb_command(std::move(*command), client.timeout);
}

boost::asio::awaitable<AdbResult<std::string>> list_adb_devices(AdbClient client,
                                                                std::uint16_t port) {
  // Taken before `client` is moved: call arguments have no fixed order of evaluation, so reading
  // `client.adb` among them could meet a moved-from client.
  PrivateAdb& adb = *client.adb;
  auto endpoint = packaged_adb_endpoint(adb);
  auto listed =
      co_await list_adb_devices(adb.broker(), std::move(endpoint), std::move(client), port);
  co_return listed;
}

std::vector<AdbDeviceEntry> parse_adb_devices_output(std::string_view text) {
  std::vector<AdbDeviceEntry> entries;
  const auto first_break = text.find('\n');
  if (first_break == std::string_view::npos)
    return entries;
  std::string_view rest = text.substr(first_break + 1);
  while (true) {
    const auto line_break = rest.find('\n');
    const std::string_view line = rest.substr(0, line_break);
    const auto words = words_of(line);
    // "R1 device usb:1-2" gives serial R1, state Device and path 1-2. "* daemon started" has
    // enough words, but "daemon" is no state, so the line is skipped.
    if (words.size() >= 2) {
      if (const auto state = state_of(words[1])) {
        AdbDeviceEntry entry{.serial = std::string(words[0]), .usb_path = {}, .state = *state};
        for (std::size_t i = 2; i < words.size(); ++i) {
          // The search starts at the third word, so a serial beginning with "usb:" is not taken
          // for a path.
          if (words[i].size() >= kUsbPrefix.size() && words[i].starts_with(kUsbPrefix)) {
            entry.usb_path = std::string(words[i].substr(kUsbPrefix.size()));
            break;
          }
        }
        entries.push_back(std::move(entry));
      }
    }
    if (line_break == std::string_view::npos)
      break;
    rest = rest.substr(line_break + 1);
  }
  return entries;
}

} // namespace kavro::adb
