#pragma once

// What resolving a link works on besides its settings: the parts of its download service, each
// shared with the service's other users. Every function of the resolver and of the extractor that
// needs one of them takes the context; the service keeps its own for as long as it lives.

#include "core/poisonable_mutex.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/net/media_request.hpp"
#include "shell/runtime_root.hpp"

#include <filesystem>
#include <set>

namespace kavro::download {

// The folders that passed the file check in this program start, one set per download service;
// entries are only added.
using VerifiedExtractorFolders = Poisonable<std::set<std::filesystem::path>>;

struct ResolveContext {
  // Where the extractor's selections are kept, and learn their thumbnail's file.
  ResolveCache& cache;
  // The headers the probe's and the thumbnail's requests look their URL up in.
  RequestHeaderRegistry& request_headers;
  VerifiedExtractorFolders& extractor_folders;
  // The extractor's private homes and the thumbnails are made under this runtime root.
  const shell::RuntimeRootSlot& root_slot;
};

} // namespace kavro::download
