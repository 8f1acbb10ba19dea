/*
 * Renders process errors as text, with the system's wording for errno kinds, and turns an exit
 * status into a code or an error.
 */
#include "core/process/process_error.hpp"

#include <system_error>

namespace kavro::process {

std::string ProcessError::text() const {
  switch (kind) {
  case ProcessErrorKind::spawn_failed:
  case ProcessErrorKind::system_error:
  case ProcessErrorKind::wait_failed:
    return std::system_category().message(code);
  case ProcessErrorKind::timed_out:
    return kTimedOutText;
  case ProcessErrorKind::output_too_large:
    return kOutputTooLargeText;
  case ProcessErrorKind::killed_by_signal:
    return kKilledBySignalText + std::to_string(code);
  }
  // Reached only if kind holds a value outside its enumerators, as each of them returns above.
  return {};
}

ProcessResult<int> ExitStatus::exit_code() const {
  if (signaled)
    return fail({ProcessErrorKind::killed_by_signal, value});
  return value;
}

} // namespace kavro::process
