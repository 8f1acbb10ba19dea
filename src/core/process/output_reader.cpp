/*
 * Reads a pipe piece by piece into one buffer that both read calls share. fill appends to it,
 * read_line cuts lines off its front, and read_all first takes what earlier read_line calls left
 * there, then empties it before each further read. Reads must therefore follow one another, not
 * overlap.
 */
#include "core/process/output_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

namespace kavro::process {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadPiece = std::size_t{64} * 1024;

ProcessError too_large() {
  return {ProcessErrorKind::output_too_large};
}

// Adds `piece` to `captured` within the limit; false when the policy refuses what lies past it.
bool keep(CapturedOutput& captured, std::string_view piece, std::size_t max_bytes,
          OverflowPolicy policy) {
  // Cannot wrap below zero: bytes starts empty and is never grown past max_bytes.
  std::size_t room = max_bytes - captured.bytes.size();
  if (piece.size() <= room) {
    captured.bytes.append(piece);
    return true;
  }
  if (policy == OverflowPolicy::fail)
    return false;
  // With a limit of 10 and 8 bytes held, a piece of 5 adds 2; later pieces then add none.
  captured.bytes.append(piece.substr(0, room));
  captured.truncated = true;
  return true;
}

} // namespace

OutputReader::OutputReader(const asio::any_io_executor& executor, fs::UniqueFd pipe) {
  if (!pipe)
    return;
  pipe_.emplace(executor);
  boost::system::error_code error;
  pipe_->assign(pipe.get(), error);
  if (error) {
    broken_ = ProcessError::system(error.value());
    pipe_.reset();
    return;
  }
  // Only after assign succeeds does the descriptor own the fd; until then pipe still closes it on
  // failure.
  pipe.release();
}

asio::awaitable<ProcessResult<bool>> OutputReader::fill() {
  if (broken_)
    co_return fail(*broken_);
  if (!pipe_)
    co_return false;
  std::size_t kept = buffer_.size();
  buffer_.resize(kept + kReadPiece);
  auto [error, size] = co_await pipe_->async_read_some(
      asio::buffer(buffer_.data() + kept, kReadPiece), asio::as_tuple(asio::use_awaitable));
  // Drops the unused part of the piece, so the buffer holds only bytes really read.
  buffer_.resize(kept + size);
  if (error == asio::error::eof) {
    pipe_.reset();
    co_return false;
  }
  if (error)
    co_return fail(ProcessError::system(error.value()));
  co_return true;
}

asio::awaitable<ProcessResult<std::optional<std::string>>>
OutputReader::read_line(std::size_t max_line_bytes) {
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      if (newline > max_line_bytes)
        co_return fail(too_large());
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      co_return line;
    }
    // Without this check a stream that has no newline would grow the buffer without bound.
    if (buffer_.size() > max_line_bytes)
      co_return fail(too_large());
    auto more = co_await fill();
    if (!more)
      co_return fail(more.error());
    if (!*more) {
      if (buffer_.empty())
        co_return std::nullopt;
      // Leaves the buffer empty, so the next call reports the end.
      co_return std::exchange(buffer_, {});
    }
  }
}

asio::awaitable<ProcessResult<CapturedOutput>> OutputReader::read_all(std::size_t max_bytes,
                                                                      OverflowPolicy policy) {
  CapturedOutput captured;
  for (;;) {
    if (!keep(captured, buffer_, max_bytes, policy))
      co_return fail(too_large());
    buffer_.clear();
    auto more = co_await fill();
    if (!more)
      co_return fail(more.error());
    if (!*more)
      co_return captured;
  }
}

} // namespace kavro::process
