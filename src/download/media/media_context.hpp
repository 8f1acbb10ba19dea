#pragma once

// What a job's download works on besides its settings: the parts of its download service, each
// shared with the service's other jobs. Every function of the download ways that needs one of
// them takes the context; the service keeps its own for as long as it lives, so a job's task may
// hold it to its end.

#include "core/async/semaphore.hpp"
#include "download/net/media_request.hpp"
#include "download/state/download_state.hpp"

namespace kavro::download {

struct MediaContext {
  // Where the job's progress, phase and outcome are kept.
  DownloadStateStore& store;
  // The headers every media request looks its URL up in.
  RequestHeaderRegistry& request_headers;
  // One FFmpeg merge at a time: the gate of one permit that every merge of the service waits at.
  async::Semaphore& merge_gate;
};

} // namespace kavro::download
