#pragma once

// The one way the program runs a short adb command: validate the serial, wait for a broker slot,
// build the packaged adb command, run it under the caller's time limit.

#include "adb/adb_error.hpp"
#include "adb/broker.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/private_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::adb {

// What a caller runs adb with: the tool and the time limit of each of its commands.
struct AdbClient : AdbTool {
  std::chrono::nanoseconds timeout{};

  AdbClient() = default;
  AdbClient(AdbTool tool, std::chrono::nanoseconds timeout)
      : AdbTool(std::move(tool)), timeout(timeout) {}
  AdbClient(PrivateAdb* adb, std::filesystem::path adb_path, std::chrono::nanoseconds timeout)
      : AdbClient(AdbTool{adb, std::move(adb_path)}, timeout) {}

  // `BinaryMissing` when the path names no existing file (a folder does not count).
  static AdbResult<AdbClient> create(PrivateAdb& adb, std::filesystem::path adb_path,
                                     std::chrono::nanoseconds timeout);
  static AdbResult<AdbClient> create(AdbTool tool, std::chrono::nanoseconds timeout);
  // create for a coroutine: the look at the file runs on the blocking pool of the runtime that
  // runs the caller, so that a thread serving many phones never waits on the disk.
  static boost::asio::awaitable<AdbResult<AdbClient>>
  async_create(AdbTool tool, std::chrono::nanoseconds timeout);
};

// `InvalidSerial` unless the serial is 1 to 256 bytes of UTF-8 without white space.
AdbResult<void> validate_adb_serial(std::string_view serial);

// Runs `adb -H 127.0.0.1 -P <port> [-s <serial>] <args...>` through the client's broker on the
// client's endpoint, to the server its registry gives the serial, and gives its standard output. An
// invalid serial is refused before any permit is taken; the time limit starts once the slot is
// held.
boost::asio::awaitable<AdbResult<std::string>> run_adb_for_serial(AdbClient client,
                                                                  std::optional<std::string> serial,
                                                                  std::vector<std::string> args);

// The same through a given broker and endpoint, the server still chosen by the client's registry
// (an error in place of the endpoint is reported as a missing endpoint is).
boost::asio::awaitable<AdbResult<std::string>>
run_adb_for_serial(AdbCommandBroker& broker, Result<const PackagedAdbEndpoint*> endpoint,
                   AdbClient client, std::optional<std::string> serial,
                   std::vector<std::string> args);

// run_adb_for_serial for a phone, with `descriptor` (an open descriptor of this program, above 2)
// kept open in the adb child under its own number, so that adb reads the very file this program
// opened and checked ("/proc/self/fd/N" in `args`).
boost::asio::awaitable<AdbResult<std::string>>
run_adb_reading_descriptor(AdbClient client, std::string serial, std::vector<std::string> args,
                           int descriptor);

} // namespace kavro::adb
