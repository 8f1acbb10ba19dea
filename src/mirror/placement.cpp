/*
 * Gets the server file onto a phone, testing for it instead of pushing again where this run has
 * already placed it. The locks are taken in a fixed order: the registry's is released once phone()
 * has found the entry, then the entry's own is held across test and push. Of two callers for one
 * phone, the second therefore waits, finds the flag set and only tests.
 */
#include "mirror/placement.hpp"

#include "core/text/utf8.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_file.hpp"

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

} // namespace

asio::awaitable<std::shared_ptr<PhonePlacement>>
ScrcpyServerPushLocks::phone(std::string_view serial) {
  auto guard = co_await lock_.lock();
  auto& entry = phones_[std::string(serial)];
  // The lookup above inserts a null pointer for a new serial, which is what this check detects.
  if (!entry)
    entry = std::make_shared<PhonePlacement>();
  co_return entry;
}

asio::awaitable<ScrcpyResult<void>> ensure_scrcpy_server_on_device(ScrcpyServerPushLocks& locks,
                                                                   adb::AdbTool adb,
                                                                   stdfs::path server_path,
                                                                   std::string serial) {
  const auto phone = co_await locks.phone(serial);
  auto held = co_await phone->lock.lock();

  if (phone->placed_in_this_run) {
    // "-s": there and not empty; a push interrupted half-way leaves an empty file behind.
    auto tested = co_await run_scrcpy_adb(kServerTestLimit, adb, serial,
                                          {"shell", "test", "-s", std::string(kPhoneServerPath)});
    if (tested)
      co_return ScrcpyResult<void>{};
    // A test that fails for another reason, such as its time limit, also lands here and leads to a
    // push.
    phone->placed_in_this_run = false;
  }

  if (!text::is_valid_utf8(server_path.native())) {
    co_return fail(ScrcpyError::process(std::string(kServerPathNotUnicode)));
  }
  auto pushed = co_await run_scrcpy_adb(
      kServerPushLimit, adb, serial,
      {"push", "--sync", server_path.native(), std::string(kPhoneServerPath)});
  if (!pushed)
    co_return fail(pushed.error());
  phone->placed_in_this_run = true;
  co_return ScrcpyResult<void>{};
}

} // namespace kavro::mirror
