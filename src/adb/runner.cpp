/*
 * Takes one adb command from a checked serial to its standard output. The public run functions
 * differ in where the broker and endpoint come from and in whether a descriptor is inherited, and
 * all end in run_through_broker. That coroutine checks the serial, waits for the broker's slot,
 * builds the command for the server the registry names and runs it while the slot is still a live
 * local. Failures travel back as AdbResult values, so a caller sees which step stopped the
 * command.
 */
#include "adb/runner.hpp"

#include "adb/adb_command.hpp"
#include "adb/detail/adb_run.hpp"
#include "adb/detail/transport_serial.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/runtime.hpp"

#include <optional>
#include <system_error>
#include <utility>

namespace kavro::adb {

AdbResult<AdbClient> AdbClient::create(PrivateAdb& adb, std::filesystem::path adb_path,
                                       std::chrono::nanoseconds timeout) {
  // With the error_code overload a path that cannot be examined makes the test false instead of
  // throwing, so it ends as BinaryMissing too.
  std::error_code error;
  if (!std::filesystem::is_regular_file(adb_path, error)) {
    return fail(AdbError::binary_missing(adb_path));
  }
  return AdbClient{&adb, std::move(adb_path), timeout};
}

AdbResult<AdbClient> AdbClient::create(AdbTool tool, std::chrono::nanoseconds timeout) {
  return create(*tool.adb, std::move(tool.adb_path), timeout);
}

boost::asio::awaitable<AdbResult<AdbClient>>
AdbClient::async_create(AdbTool tool, std::chrono::nanoseconds timeout) {
  // Capturing by reference works because tool and timeout live in this coroutine's frame, which
  // stays suspended until the blocking call has finished.
  co_return co_await async::run_blocking([&] { return create(std::move(tool), timeout); });
}

AdbResult<void> validate_adb_serial(std::string_view serial) {
  if (!is_valid_transport_serial(serial))
    return fail(AdbError::invalid_serial());
  return {};
}

namespace {

boost::asio::awaitable<AdbResult<std::string>>
run_through_broker(AdbCommandBroker& broker, Result<const PackagedAdbEndpoint*> endpoint,
                   AdbClient client, std::optional<std::string> serial,
                   std::vector<std::string> args, std::optional<int> inherited_descriptor) {
  if (serial) {
    if (auto valid = validate_adb_serial(*serial); !valid)
      co_return fail(valid.error());
  }
  // phone is a view into serial, so serial must stay in place, neither moved nor changed, while
  // the broker uses it.
  std::optional<std::string_view> phone;
  if (serial)
    phone = *serial;
  auto slot = co_await broker.acquire(phone);
  if (!slot)
    co_return fail(slot.error());
  // The endpoint arrives as a Result and is looked at only here, so a bad serial or a refused slot
  // is reported ahead of a missing endpoint.
  if (!endpoint)
    co_return fail(AdbError::failed(endpoint.error().message));

  auto command = co_await async_endpoint_adb_command(**endpoint, client.adb->transports(),
                                                     client.adb_path, serial, client.adb->probe());
  if (!command)
    co_return fail(AdbError::failed(command.error().message));
  process::Command& built = *command;
  // adb reads its global options before the subcommand, so -s goes in ahead of the caller's
  // arguments: serial "A1" with {"shell", "ls"} ends the line with -s A1 shell ls.
  if (serial) {
    built.args.push_back("-s");
    built.args.push_back(*serial);
  }
  built.args.insert(built.args.end(), std::make_move_iterator(args.begin()),
                    std::make_move_iterator(args.end()));
  built.inherited_descriptor = inherited_descriptor;
  co_return co_await detail::run_adb_command(std::move(built), client.timeout);
}

} // namespace

boost::asio::awaitable<AdbResult<std::string>>
run_adb_for_serial(AdbCommandBroker& broker, Result<const PackagedAdbEndpoint*> endpoint,
                   AdbClient client, std::optional<std::string> serial,
                   std::vector<std::string> args) {
  return run_through_broker(broker, std::move(endpoint), std::move(client), std::move(serial),
                            std::move(args), std::nullopt);
}

boost::asio::awaitable<AdbResult<std::string>>
run_adb_reading_descriptor(AdbClient client, std::string serial, std::vector<std::string> args,
                           int descriptor) {
  // Function arguments are evaluated in no fixed order, so the PrivateAdb is taken from client
  // before the call that moves client away.
  PrivateAdb& adb = *client.adb;
  auto output =
      co_await run_through_broker(adb.broker(), packaged_adb_endpoint(adb), std::move(client),
                                  std::move(serial), std::move(args), descriptor);
  co_return output;
}

boost::asio::awaitable<AdbResult<std::string>> run_adb_for_serial(AdbClient client,
                                                                  std::optional<std::string> serial,
                                                                  std::vector<std::string> args) {
  PrivateAdb& adb = *client.adb;
  auto endpoint = packaged_adb_endpoint(adb);
  auto output = co_await run_adb_for_serial(adb.broker(), std::move(endpoint), std::move(client),
                                            std::move(serial), std::move(args));
  co_return output;
}

} // namespace kavro::adb
