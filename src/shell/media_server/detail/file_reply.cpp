/*
 * Answers a request for one local file: opens it, lets select_range choose the bytes, reads just
 * those and builds headers to match. The read goes through the descriptor opened at the start, so
 * a file swapped in at the same path meanwhile does not mix into the answer.
 */
#include "shell/media_server/detail/file_reply.hpp"

#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "shell/media_server/detail/byte_range.hpp"

#include <string>
#include <variant>

namespace kavro::shell::media {
MediaResponse serve_file(const std::filesystem::path& file, std::string_view content_type,
                         const MediaRequest& request, const MediaResponse& unavailable) {
  // A FIFO put in place of a file cannot hold the request up: it is opened without waiting and
  // refused.
  const auto opened = fs::open_regular_file(file, /*follow_links=*/true);
  if (!opened)
    return unavailable;
  // Taken once; the range choice and the length headers both rest on this value.
  const auto size = static_cast<std::uint64_t>(opened->status.st_size);

  const RangeSelection selection = select_range(request.range, size, request.is_head());
  if (std::holds_alternative<RangeRequired>(selection))
    return text_reply(416, kUseByteRanges);
  if (std::holds_alternative<RangeNotSatisfiable>(selection)) {
    MediaResponse response;
    response.status = 416;
    // Tells the client the real size, so that it can ask again with a range that fits.
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    response.headers.emplace_back("Content-Length", "0");
    return response;
  }

  const ByteSpan span = std::get<ByteSpan>(selection);
  MediaResponse response;
  response.status = span.partial ? 206 : 200;
  // HEAD skips the read but keeps the same length headers. Its span can exceed kRangeLimit when no
  // range was given, so a buffer must not be sized from it; for a GET the span stays within the
  // limit.
  if (!request.is_head() && span.length > 0) {
    response.body.resize(span.length);
    // A short read (the file shrank) fails like a failed one.
    const auto read = fs::read_up_to_at(opened->fd.get(), response.body, span.first);
    if (!read || *read != response.body.size()) {
      return text_reply(500, kMediaReadFailed);
    }
  }
  response.headers.emplace_back("Content-Type", content_type);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  response.headers.emplace_back("Content-Length", std::to_string(span.length));
  // The first 100 bytes of a 1000-byte file are announced as "bytes 0-99/1000".
  if (span.partial) {
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                       std::to_string(span.last) + "/" +
                                                       std::to_string(size));
  }
  return response;
}

} // namespace kavro::shell::media
