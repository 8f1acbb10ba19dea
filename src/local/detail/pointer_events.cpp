/*
 * Delivers one touch to a USB phone over its stored control session, starting that session when
 * none exists. The tracker's generation for the phone is noted at the start and compared again
 * after each wait that comes before the write, so a touch meant for one connection is not sent
 * after a reconnect. Two locks order the work: a per-serial start lock around creating a session,
 * and the session's own lock around the write.
 */
#include "local/detail/pointer_events.hpp"

#include "device/phone_probes.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/local_sessions.hpp"
#include "local/detail/pc_status.hpp"
#include "mirror/control_messages.hpp"
#include "mirror/control_writes.hpp"

namespace kavro::local {
namespace {

namespace asio = boost::asio;

using Session = LocalSession;

// The session stored for the phone, or a new one started under the phone's start lock. A new
// one is stored only while the phone is still the one the touch was meant for, and only if no
// other path stored one meanwhile (that one is used: replacing it would close a session a
// clipboard bridge or a rotate is using).
asio::awaitable<Result<Session>> pointer_session(const LocalContext& local,
                                                 const std::string& serial,
                                                 std::uint64_t generation,
                                                 const PointerSettings& settings) {
  if (auto found = co_await local.control_sessions().find(serial))
    co_return found;
  auto start_lock = local.session_creation_locks().for_serial(serial);
  auto held = co_await start_lock->lock();
  // Looked up again because another touch may have stored a session while this one waited for the
  // start lock; without this, each waiter would start its own.
  if (auto found = co_await local.control_sessions().find(serial))
    co_return found;
  auto session = co_await start_local_session(local, serial, settings.session_limits);
  if (!session)
    co_return fail(std::move(session.error()));
  // Starting takes time, so the phone may have left or reconnected meanwhile; the new session is
  // then dropped instead of stored.
  if (!local.usb_states().still_online(serial, generation))
    co_return fail(kDeviceOfflineOrReconnected);
  co_return co_await local.control_sessions().insert_first(serial, std::move(*session));
}

} // namespace

bool pointer_event_valid(const PointerEvent& pointer) {
  // Sizes include the limit but coordinates exclude the size: with a width of 1080, x runs from 0
  // to 1079.
  return pointer.action <= 3 && pointer.width >= 1 && pointer.width <= kPointerFrameLimit &&
         pointer.height >= 1 && pointer.height <= kPointerFrameLimit && pointer.x < pointer.width &&
         pointer.y < pointer.height;
}

std::uint16_t pointer_pressure(std::uint8_t action) {
  return action == 1 || action == 3 ? 0 : 0xFFFF;
}

asio::awaitable<Status> local_pointer_event(LocalContext local, std::string device_id,
                                            PointerEvent pointer, PointerSettings settings) {
  auto serial =
      serial_for_device(local.devices(), device_id, kMapUnavailableShort, kNotThisUsbAccount);
  if (!serial)
    co_return fail(std::move(serial.error()));
  // Copied out of the locked map, since the lock ends with the block below and no co_await runs
  // while it is held.
  std::uint64_t generation = 0;
  {
    auto states = local.usb_states().lock();
    if (!states)
      co_return fail(kUsbStateUnavailable);
    const auto entry = (*states)->find(*serial);
    if (entry == (*states)->end() || entry->second.state != device::kOnlineState)
      co_return fail(kDeviceOffline);
    generation = entry->second.generation;
  }
  // Checked after the state lookup, so a bad point on an offline phone is reported as offline.
  if (!pointer_event_valid(pointer))
    co_return fail(kPointerInvalid);
  auto session = co_await pointer_session(local, *serial, generation, settings);
  if (!session)
    co_return fail(std::move(session.error()));
  if (!local.usb_states().still_online(*serial, generation))
    co_return fail(kDeviceOfflineOrReconnected);
  // Held until the function returns, so touches sharing this session write one message at a time.
  auto writing = co_await (*session)->lock.lock();
  // Checked once more because the wait for the session lock can be long enough for a reconnect.
  if (!local.usb_states().still_online(*serial, generation))
    co_return fail(kDeviceOfflineOrReconnected);
  const auto message =
      mirror::encode_touch_event(pointer.action, pointer.x, pointer.y, pointer.width,
                                 pointer.height, pointer_pressure(pointer.action));
  auto written =
      co_await mirror::write_control_message((*session)->session, message, settings.write_deadline);
  if (!written)
    co_return fail(written.error().text());
  co_return Status{};
}

} // namespace kavro::local
