/*
 * A single endless loop compares each "adb devices -l" listing with what earlier scans left in its
 * local maps. Changed transport ids are handled first, then phones that are missing, and only then
 * are warm captures started, so a phone torn down for a new id gets a fresh capture in the same
 * pass. The tables belong to the coroutine and are touched by it alone; the captures, control
 * sessions and start gate are reached through the runtime.
 */
#include "host/signaling/detail/device_watcher.hpp"

#include "adb/device_list.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "host/capture/capture_registry.hpp"
#include "mirror/control_execution.hpp"

#include <boost/asio/this_coro.hpp>
#include <set>
#include <sstream>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTransportIdWord = "transport_id:";

// Erasing the entry drops its abort-on-drop handle and also frees the serial: the prewarm step
// subscribes only for serials without an entry, so one left behind would hold back a new capture
// while its task runs.
asio::awaitable<void> tear_down(const HostRuntime& runtime, const std::string& serial,
                                std::map<std::string, async::AbortOnDrop<void>>& prewarm_tasks) {
  co_await stop_device_captures(runtime, serial);
  co_await runtime.context.control_sessions().remove(serial);
  prewarm_tasks.erase(serial);
}

} // namespace

std::uint32_t capture_capacity_for(std::size_t phones) {
  if (phones <= 32)
    return 12;
  if (phones <= 64)
    return 16;
  if (phones <= 128)
    return 20;
  return 24;
}

void update_limit_from_count(CaptureStartGate& gate, std::size_t phones) {
  gate.set_capacity(capture_capacity_for(phones));
}

std::map<std::string, std::string> parse_transport_ids(std::string_view devices_output) {
  std::map<std::string, std::string> ids;
  std::size_t start = 0;
  // The last line sets `end` to the size and `start` one past it, which ends the loop. Empty
  // output or a trailing newline gives one empty line, skipped for want of a serial.
  while (start <= devices_output.size()) {
    auto end = devices_output.find('\n', start);
    if (end == std::string_view::npos)
      end = devices_output.size();
    std::string_view line = devices_output.substr(start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    start = end + 1;
    std::istringstream words{std::string(line)};
    std::string serial;
    if (!(words >> serial))
      continue;
    for (std::string word; words >> word;) {
      if (word.starts_with(kTransportIdWord)) {
        // A line "R58 device transport_id:7" stores "7" under "R58"; the id stays text, since it
        // is only compared for equality.
        ids[serial] = word.substr(kTransportIdWord.size());
        break;
      }
    }
  }
  return ids;
}

asio::awaitable<void> watch_adb_devices(HostRuntime runtime, std::filesystem::path adb_path,
                                        DeviceWatcherOptions options) {
  const bool endpoint =
      options.endpoint_ready ? options.endpoint_ready() : runtime.context.endpoint_ready();
  if (!endpoint)
    co_return;
  auto client = adb::AdbClient::create(runtime.context.adb_tool(adb_path), options.adb_timeout);
  if (!client) {
    runtime.context.lines()(std::string(kPrewarmUnavailable) + client.error().text());
    co_return;
  }
  // Held by reference for the whole loop, so a source passed in the options must outlive this
  // coroutine.
  const async::TimeSource& time = options.time ? *options.time : runtime.context.time();
  auto& tasks = async::Runtime::of(co_await asio::this_coro::executor);
  std::map<std::string, async::AbortOnDrop<void>> prewarm_tasks;
  std::set<std::string> known_serials;
  std::map<std::string, std::uint8_t> missed_scans;
  std::map<std::string, std::string> last_transport_ids;

  for (;;) {
    std::vector<std::string> list_args{"devices", "-l"};
    auto listed = co_await adb::run_adb_for_serial(*client, std::nullopt, std::move(list_args));
    if (!listed) {
      runtime.context.lines()(std::string(kPrewarmScanFailed) + listed.error().text());
      // A failed listing leaves the tables as they were, so it does not count as a missed scan for
      // any phone.
      co_await time.sleep_until(time.now() + options.failed_scan_pause);
      continue;
    }
    std::set<std::string> online;
    for (const auto& entry : adb::parse_adb_devices_output(*listed)) {
      // A phone listed in another state is left out here and so counts as missing if it was known.
      if (entry.state == adb::AdbDeviceState::Device)
        online.insert(entry.serial);
    }
    for (auto& [serial, id] : parse_transport_ids(*listed)) {
      // The first id seen is only recorded. Later, 7 followed by 9 stores 9 and tears the phone
      // down once. Entries are not removed when a phone goes, so its return under another id is
      // noticed too.
      auto [stored, first] = last_transport_ids.try_emplace(serial, id);
      if (first || stored->second == id)
        continue;
      stored->second = id;
      co_await tear_down(runtime, serial, prewarm_tasks);
    }
    for (const auto& serial : online) {
      known_serials.insert(serial);
      missed_scans.erase(serial);
    }
    // Gathered beforehand because the next loop erases from `known_serials`, which must not happen
    // while iterating over it.
    std::vector<std::string> missing;
    for (const auto& serial : known_serials) {
      if (!online.contains(serial))
        missing.push_back(serial);
    }
    for (const auto& serial : missing) {
      auto& count = missed_scans[serial];
      // Stops at 255, as wrapping to 0 would put a long-missing phone back below the threshold of
      // 2.
      if (count < 255)
        ++count;
      if (count < 2)
        continue;
      // An answering phone stays known and keeps its count, so if the next scan misses it too it
      // is probed again at once.
      if (co_await query_adb_device_state(runtime.context.adb_tool(adb_path), serial,
                                          options.probe_pause))
        continue;
      missed_scans.erase(serial);
      known_serials.erase(serial);
      co_await tear_down(runtime, serial, prewarm_tasks);
    }
    const auto known = known_serials;
    update_limit_from_count(*runtime.capture_start_gate, known.size());
    // Dropping finished tasks lets the loop below subscribe again for phones whose capture task
    // has ended.
    std::erase_if(prewarm_tasks, [](const auto& entry) { return entry.second.is_finished(); });
    for (const auto& serial : known) {
      if (prewarm_tasks.contains(serial))
        continue;
      auto receiver = co_await subscribe_video_capture(runtime, serial);
      prewarm_tasks.emplace(serial, async::spawn(tasks, keep_capture_warm(std::move(receiver))));
    }
    if (options.on_scan)
      options.on_scan(known.size());
    co_await time.sleep_until(time.now() + options.scan_pause);
  }
}

} // namespace kavro::host
