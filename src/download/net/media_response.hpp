#pragma once

// The answer of a media request as the network layer hands it over: the last hop's status,
// headers and URL, and the body as a channel of chunks. The network side sends each chunk as it
// arrives and ends the channel after the last one; a read that fails arrives as an error in
// place of a chunk. A channel keeps what it holds while nobody waits on it, so a reader may stop
// waiting (to look at a cancel flag) without losing a byte.

#include "core/async/mpsc.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavro::download {

using BodyChunk = Result<std::string>;
using BodyReceiver = async::mpsc::Receiver<BodyChunk>;
using BodySender = async::mpsc::Sender<BodyChunk>;

struct MediaResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  BodyReceiver body;
  // The task that feeds `body`; dropping the answer ends it and with it the transfer, so a
  // reader that stops never leaves a connection waiting for its read limit.
  async::AbortOnDrop<void> feeder;
};

} // namespace kavro::download
