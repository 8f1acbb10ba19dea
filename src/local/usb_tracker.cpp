/*
 * Runs an adb client that streams device lists, compares each list with the one before and turns
 * the differences into generations, events and reset tasks. The start function checks the tools
 * and detaches the endless loop; the loop feeds the client's output to the tracker state, which
 * records a change before it spawns that phone's session. Sessions of one phone queue on its lock,
 * and one whose generation has been overtaken leaves without touching anything. A departure is
 * announced at once, an arrival only after the reset.
 */
#include "local/usb_tracker.hpp"

#include "adb/adb_command.hpp"
#include "adb/supervision.hpp"
#include "core/async/await_tuple.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/json/record.hpp"
#include "core/process/spawn.hpp"
#include "device/phone_probes.hpp"
#include "host/capture/capture_registry.hpp"
#include "local/detail/local_paths.hpp"
#include "local/detail/pc_status.hpp"
#include "mirror/text_injection.hpp"

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

namespace kavro::local {
namespace {

namespace asio = boost::asio;

const std::vector<std::string> kTrackWords{"track-devices", "-l"};

// Reads messages until the stream fails; each complete list goes to `handle`.
template <class Handle>
asio::awaitable<void> read_track_stream(asio::posix::stream_descriptor& output, Handle& handle) {
  std::string buffer;
  std::array<char, 8192> chunk{};
  for (;;) {
    // One read can bring several lists or only part of one, so all complete messages are taken out
    // before the next read waits. An empty result means more bytes are needed; an error ends the
    // stream.
    for (;;) {
      auto message = take_track_message(buffer);
      if (!message)
        co_return;
      if (!*message)
        break;
      handle(**message);
    }
    auto [error, read] = co_await output.async_read_some(asio::buffer(chunk), async::kAwaitTuple);
    // The buffer is local, so an unfinished message is dropped here and the next client starts
    // with an empty one.
    if (error || read == 0)
      co_return;
    buffer.append(chunk.data(), read);
  }
}

// Outlives each single client: after a restart the first list is compared with the last one seen,
// so changes that happened in between still come out as changes.
struct TrackerState {
  shell::AppHandle* app;
  LocalContext local;
  std::filesystem::path adb_path;
  std::filesystem::path server_path;
  TrackedDevices tracked;
  bool snapshot_seen = false;

  void handle(std::string_view payload) {
    TrackedDevices now = tracked_devices_from_message(payload);
    // The very first list is the baseline. Its phones get generation 1 with no event and no
    // session, since there is nothing earlier to compare them with.
    if (!snapshot_seen) {
      if (auto entries = local.usb_states().lock()) {
        for (const auto& [serial, device] : now)
          (*entries)->insert_or_assign(serial, UsbDeviceState{device.state, 1});
      }
      tracked = std::move(now);
      snapshot_seen = true;
      return;
    }
    for (auto& change : tracked_device_changes(tracked, now)) {
      // Recorded before the session is spawned, because the session compares its event's
      // generation with the stored one and would otherwise leave as outdated.
      const auto generation = local.usb_states().record_change(change.serial, change.now.state);
      UsbDeviceSessionEvent event{change.serial,
                                  local.devices().map().device_id_for_serial(change.serial),
                                  change.now.state, change.now.transport_id, generation};
      // An online phone is not announced here: its session does that once the old streaming and
      // control session are gone.
      if (event.state != device::kOnlineState)
        app->emit(kUsbDeviceSessionEvent, json::write_record(event));
      auto phone_lock = local.usb_session_locks().for_serial(change.serial);
      async::spawn(run_usb_device_session(*app, local, change.serial, adb_path, server_path,
                                          std::move(event), std::move(phone_lock)))
          .detach();
    }
    tracked = std::move(now);
  }
};

} // namespace

Status start_usb_device_tracker(shell::AppHandle& app, const LocalContext& local) {
  // Only the check counts here; the loop builds its own command from the adb tool in each round.
  if (auto endpoint = adb::packaged_adb_endpoint(local.adb()); !endpoint)
    return fail(std::move(endpoint.error()));
  auto tools = local_tool_files(local);
  if (!tools)
    return fail(std::move(tools.error()));
  async::spawn(
      track_usb_devices(app, local, std::move(tools->adb), std::move(tools->scrcpy_server)))
      .detach();
  return {};
}

asio::awaitable<void> track_usb_devices(shell::AppHandle& app, LocalContext local,
                                        std::filesystem::path adb_path,
                                        std::filesystem::path server_path,
                                        TrackerSettings settings) {
  TrackerState state{&app, std::move(local), std::move(adb_path), std::move(server_path), {},
                     false};
  for (;;) {
    auto command =
        co_await adb::async_packaged_adb_command(state.local.adb(), state.adb_path, std::nullopt);
    // The outcome of readying the server is ignored, since the next round tries the command again
    // after the pause.
    if (!command) {
      (void)co_await adb::ensure_private_adb_server(state.local.adb());
      co_await async::sleep(settings.retry_pause);
      continue;
    }
    command->args.insert(command->args.end(), kTrackWords.begin(), kTrackWords.end());
    command->stdin_mode = process::InputMode::null;
    command->stdout_mode = process::OutputMode::pipe;
    command->stderr_mode = process::ErrorOutputMode::null;
    command->kill_on_drop = true;
    auto client = co_await process::async_spawn(std::move(*command));
    if (!client) {
      co_await async::sleep(settings.retry_pause);
      continue;
    }
    {
      // The descriptor takes over the pipe from the client and closes it at the end of this block,
      // before the client is killed and waited for.
      asio::posix::stream_descriptor output(co_await asio::this_coro::executor,
                                            client->take_stdout().release());
      auto handle = [&state](std::string_view payload) { state.handle(payload); };
      co_await read_track_stream(output, handle);
    }
    // The wait follows only a successful kill, so a client that could not be killed does not hold
    // up the restart.
    if (client->kill())
      (void)co_await client->async_wait();
    co_await async::sleep(settings.restart_pause);
  }
}

asio::awaitable<void> run_usb_device_session(shell::AppHandle& app, LocalContext local,
                                             std::string serial, std::filesystem::path adb_path,
                                             std::filesystem::path server_path,
                                             UsbDeviceSessionEvent event,
                                             std::shared_ptr<async::Mutex> phone_lock) {
  // Held until the coroutine ends, so a later session of the same phone starts its reset only
  // after this one is through.
  auto held = co_await phone_lock->lock();
  UsbDeviceStateMap& states = local.usb_states();
  {
    // The block gives the states' lock back before the waits below. Example: a phone goes offline
    // as generation 2 and returns as 3 while session 2 is queued; session 2 then reads 3 and
    // leaves, and session 3 does the reset.
    auto entries = states.lock();
    if (!entries)
      co_return;
    const auto entry = (*entries)->find(serial);
    if (entry == (*entries)->end() || entry->second.generation != event.generation)
      co_return;
  }
  co_await host::release_device_streaming(local.host(), std::move(adb_path), std::move(server_path),
                                          serial);
  co_await local.control_sessions().remove(serial);
  // Checked a second time because the phone may have changed during the two waits above.
  if (event.state == device::kOnlineState && states.still_online(serial, event.generation))
    app.emit(kUsbDeviceSessionEvent, json::write_record(event));
}

} // namespace kavro::local
