#pragma once

// The program's own download service: the process-wide state and resolve cache, the download
// URL policy against the built-in profile, and the job runner on the real network, the packaged
// FFmpeg and the asset library.

#include "download/jobs/detail/download_commands.hpp"

namespace kavro::download {

DownloadService program_download_service();

} // namespace kavro::download
