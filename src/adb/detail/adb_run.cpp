/*
 * Runs one already built adb command through the process layer and folds its ending into a string
 * or an `AdbError`. The stream modes are overwritten first, then the timeout becomes an optional
 * deadline. A timeout keeps its own error kind, while other process errors and unsuccessful exits
 * both become `Failed`.
 */
#include "adb/detail/adb_run.hpp"

#include "core/async/time.hpp"
#include "core/process/run.hpp"
#include "core/text/utf8.hpp"

#include <optional>
#include <utility>

namespace kavro::adb::detail {
namespace {

std::optional<std::chrono::milliseconds> deadline_after(std::chrono::nanoseconds timeout) {
  // The timeout is compared with the room left on the clock, so now + timeout is never computed
  // and cannot overflow.
  const auto room = async::Clock::time_point::max() - async::Clock::now();
  if (timeout >= room)
    return std::nullopt;
  // Rounds up, so a limit of 0.2 ms becomes 1 ms and not 0.
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

} // namespace

boost::asio::awaitable<AdbResult<std::string>> run_adb_command(process::Command command,
                                                               std::chrono::nanoseconds timeout) {
  command.stdin_mode = process::InputMode::null;
  command.stdout_mode = process::OutputMode::pipe;
  command.stderr_mode = process::ErrorOutputMode::pipe;
  command.kill_on_drop = true;
  // Output past the limit is refused rather than cut short, so a truncated answer can never pass
  // for a whole one.
  process::RunOptions options{.timeout = deadline_after(timeout),
                              .overflow = process::OverflowPolicy::fail};
  auto output = co_await process::run(std::move(command), options);
  if (!output) {
    if (output.error().kind == process::ProcessErrorKind::timed_out) {
      co_return fail(AdbError::timed_out());
    }
    co_return fail(AdbError::failed(output.error().text()));
  }
  if (output->status.success()) {
    co_return text::decode_utf8_lossy(output->standard_output.bytes);
  }
  const std::string errors = text::decode_utf8_lossy(output->standard_error.bytes);
  co_return fail(AdbError::failed(std::string(text::trim(errors))));
}

} // namespace kavro::adb::detail
