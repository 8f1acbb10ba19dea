#include "adb/runner.hpp"

#include "adb/adb_command.hpp"
#include "adb/detail/adb_run.hpp"
#include "adb/transport_serial.hpp"
#include "core/async/runtime.hpp"

#include <system_error>
#include <utility>

namespace kavro::adb {

AdbResult<AdbClient> AdbClient::create(std::filesystem::path adb_path,
                                       std::chrono::nanoseconds timeout) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(adb_path, error)) {
    return fail(AdbError::binary_missing(adb_path));
  }
  return AdbClient{std::move(adb_path), timeout};
}

AdbResult<void> validate_adb_serial(std::string_view serial) {
  if (!is_valid_transport_serial(serial))
    return fail(AdbError::invalid_serial());
  return {};
}

boost::asio::awaitable<AdbResult<std::string>>
run_adb_for_serial(AdbCommandBroker& broker, Result<const PackagedAdbEndpoint*> endpoint,
                   AdbClient client, std::optional<std::string> serial,
                   std::vector<std::string> args) {
  if (serial) {
    if (auto valid = validate_adb_serial(*serial); !valid)
      co_return fail(valid.error());
  }
  std::optional<std::string_view> phone;
  if (serial)
    phone = *serial;
  auto slot = co_await broker.acquire(phone);
  if (!slot)
    co_return fail(slot.error());
  if (!endpoint)
    co_return fail(AdbError::failed(endpoint.error().message));

  // Choosing a server may probe ports, which blocks for a moment: not on a runtime thread.
  auto command = co_await async::run_blocking(
      [&] { return endpoint_adb_command(**endpoint, client.adb_path, phone); });
  if (!command)
    co_return fail(AdbError::failed(command.error().message));
  if (serial) {
    command->args.push_back("-s");
    command->args.push_back(*serial);
  }
  command->args.insert(command->args.end(), std::make_move_iterator(args.begin()),
                       std::make_move_iterator(args.end()));
  co_return co_await detail::run_adb_command(std::move(*command), client.timeout);
}

boost::asio::awaitable<AdbResult<std::string>> run_adb_for_serial(AdbClient client,
                                                                  std::optional<std::string> serial,
                                                                  std::vector<std::string> args) {
  auto endpoint = packaged_adb_endpoint();
  auto output = co_await run_adb_for_serial(adb_command_broker(), std::move(endpoint),
                                            std::move(client), std::move(serial), std::move(args));
  co_return output;
}

} // namespace kavro::adb
