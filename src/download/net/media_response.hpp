#pragma once

// The answer of a media request as the network layer hands it over: the last hop's status,
// headers and URL, and the body, read piece by piece by whoever uses it. Dropping the answer
// ends the transfer, so a reader that stops never leaves a connection waiting for its read
// limit.

#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::download {

class MediaBody {
public:
  virtual ~MediaBody() = default;

  // The next piece into `piece` (what it held is dropped, its storage may be reused for the
  // piece after); false at the end of the body. A broken connection, or a pause longer than the
  // read limit, fails once and for good.
  virtual boost::asio::awaitable<Result<bool>> read(std::string& piece) = 0;
};

struct MediaResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  std::unique_ptr<MediaBody> body;
};

} // namespace kavro::download
