/*
 * Starts, finds and releases the control session of a phone, named by its serial.
 */
#include "local/local_sessions.hpp"

#include "host/capture/capture_registry.hpp"
#include "local/local_paths.hpp"

namespace kavro::local {

namespace asio = boost::asio;

asio::awaitable<Result<LocalSession>> start_local_session(const std::string& serial,
                                                          mirror::ControlSessionLimits limits) {
  auto adb_path = local_adb_path();
  if (!adb_path)
    co_return fail(std::move(adb_path.error()));
  auto server_path = local_scrcpy_server_path();
  if (!server_path)
    co_return fail(std::move(server_path.error()));
  auto started = co_await mirror::start_persistent_control_session(
      std::move(*adb_path), std::move(*server_path), serial, limits);
  if (!started)
    co_return fail(started.error().text());
  co_return std::make_shared<mirror::LocalControlSession>(std::move(*started));
}

// Starting suspends this coroutine, so another caller may store a session for the same serial in
// the meantime. The answer is therefore what insert_first returns, not the session just started.
asio::awaitable<Result<LocalSession>>
find_or_start_local_session(const std::string& serial, mirror::LocalControlSessionMap& sessions,
                            mirror::ControlSessionLimits limits) {
  if (auto found = co_await sessions.find(serial))
    co_return found;
  auto started = co_await start_local_session(serial, limits);
  if (!started)
    co_return fail(std::move(started.error()));
  co_return co_await sessions.insert_first(serial, std::move(*started));
}

// Both paths are resolved before anything is released, so a failed lookup leaves the phone's
// streaming and control session untouched. Streaming is released first and the control session is
// removed after it; success is reported once both calls have finished.
asio::awaitable<Status> release_local_phone(const std::string& serial) {
  auto adb_path = local_adb_path();
  if (!adb_path)
    co_return fail(std::move(adb_path.error()));
  auto server_path = local_scrcpy_server_path();
  if (!server_path)
    co_return fail(std::move(server_path.error()));
  co_await host::release_device_streaming(std::move(*adb_path), std::move(*server_path), serial);
  co_await mirror::remove_local_control_session(serial);
  co_return Status{};
}

} // namespace kavro::local
