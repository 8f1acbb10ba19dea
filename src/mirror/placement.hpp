#pragma once

// Putting the server file on a phone: one push per phone and program run, a cheap test on every
// later placement, and a push again once the file has gone missing. Placements for one phone run
// one at a time.

#include "adb/private_adb.hpp"
#include "core/async/mutex.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::mirror {

inline constexpr std::string_view kServerPathNotUnicode = "scrcpy server path is not Unicode";

// One phone's placement lock over its flag: the file was pushed in this run and not found
// missing since.
struct PhonePlacement {
  async::Mutex lock;
  bool placed_in_this_run = false;
};

// Serial (as the caller passes it) to the phone's placement; entries are never removed. The
// registry lock is held only to find or create an entry, never while adb runs. Whatever places
// the server on one phone shares one registry (the program's host context owns it), so a capture,
// an encoder listing and a control session never push to one phone at once.
class ScrcpyServerPushLocks {
public:
  boost::asio::awaitable<std::shared_ptr<PhonePlacement>> phone(std::string_view serial);

private:
  async::Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<PhonePlacement>> phones_;
};

// Afterwards the server file is at the phone path. The phone's lock is held throughout.
boost::asio::awaitable<ScrcpyResult<void>>
ensure_scrcpy_server_on_device(ScrcpyServerPushLocks& locks, adb::AdbTool adb,
                               std::filesystem::path server_path, std::string serial);

} // namespace kavro::mirror
