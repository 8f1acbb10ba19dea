#pragma once

// Serving one resolved local file: its size, the byte range the request asks for, and exactly
// those bytes read into memory. The file is opened, read and closed within the call; nothing is
// cached, so a file replaced on disk is served in its new form at the next request.

#include "shell/media_server/detail/media_exchange.hpp"

#include <filesystem>
#include <string_view>

namespace kavro::shell::media {

// The answer for the file, or `unavailable` when it cannot be opened, is no ordinary file, or
// cannot be measured.
MediaResponse serve_file(const std::filesystem::path& file, std::string_view content_type,
                         const MediaRequest& request, const MediaResponse& unavailable);

} // namespace kavro::shell::media
