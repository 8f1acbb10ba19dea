#pragma once

#include "core/fs/unique_fd.hpp"
#include "core/process/process_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace kavro::process {

// What to do with output past the caller's limit.
enum class OverflowPolicy {
  truncate, // keep reading to the end, drop the rest, and say so
  fail,     // stop at once with `output_too_large`
};

struct CapturedOutput {
  std::string bytes;
  bool truncated = false;

  friend bool operator==(const CapturedOutput&, const CapturedOutput&) = default;
};

// Reads a child's stdout or stderr pipe from coroutines.
class OutputReader {
public:
  // An invalid fd (a stream the command did not pipe) reads as empty.
  OutputReader(const boost::asio::any_io_executor& executor, fs::UniqueFd pipe);

  // The next line without its "\n" (a last line without one comes as it is); nothing at the end
  // of the stream; `output_too_large` for a line longer than `max_line_bytes`.
  boost::asio::awaitable<ProcessResult<std::optional<std::string>>>
  read_line(std::size_t max_line_bytes);

  // The rest of the stream, at most `max_bytes` of it; what lies past the limit is dropped (the
  // reading goes on to the end) or refused, as `policy` says.
  boost::asio::awaitable<ProcessResult<CapturedOutput>> read_all(std::size_t max_bytes,
                                                                 OverflowPolicy policy);

private:
  // Appends the next piece of the stream to `buffer_`; false at its end.
  boost::asio::awaitable<ProcessResult<bool>> fill();

  std::optional<boost::asio::posix::stream_descriptor> pipe_;
  std::optional<ProcessError> broken_;
  std::string buffer_;
};

} // namespace kavro::process
