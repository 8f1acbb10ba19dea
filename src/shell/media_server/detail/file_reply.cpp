#include "shell/media_server/detail/file_reply.hpp"

#include "core/fs/unique_fd.hpp"
#include "shell/media_server/detail/byte_range.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace kavro::shell::media {
namespace {

// Reads exactly `length` bytes from `offset`; false on any error or a short read.
bool read_exactly(int fd, std::uint64_t offset, std::string& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

} // namespace

MediaResponse serve_file(const std::filesystem::path& file, std::string_view content_type,
                         const MediaRequest& request, const MediaResponse& unavailable) {
  // Non-blocking, so that a FIFO put in place of a file cannot hold the request up.
  fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return unavailable;
  const auto size = static_cast<std::uint64_t>(info.st_size);

  const RangeSelection selection = select_range(request.range, size, request.is_head());
  if (std::holds_alternative<RangeRequired>(selection))
    return text_reply(416, kUseByteRanges);
  if (std::holds_alternative<RangeNotSatisfiable>(selection)) {
    MediaResponse response;
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    response.headers.emplace_back("Content-Length", "0");
    return response;
  }

  const ByteSpan span = std::get<ByteSpan>(selection);
  MediaResponse response;
  response.status = span.partial ? 206 : 200;
  if (!request.is_head() && span.length > 0) {
    response.body.resize(span.length);
    if (!read_exactly(fd.get(), span.first, response.body)) {
      return text_reply(500, kMediaReadFailed);
    }
  }
  response.headers.emplace_back("Content-Type", content_type);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  response.headers.emplace_back("Content-Length", std::to_string(span.length));
  if (span.partial) {
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                       std::to_string(span.last) + "/" +
                                                       std::to_string(size));
  }
  return response;
}

} // namespace kavro::shell::media
