#pragma once

// The partial files of a job, beside its destination: ".kavro-<id>.part" for a plain download,
// and for a merge job ".kavro-<id>.input.part" (video stream) and ".kavro-<id>.audio.part"
// (separate audio). The id is used as stored in the job.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::download {

std::string part_file_name(std::string_view job_id);
std::string input_part_file_name(std::string_view job_id);
std::string audio_part_file_name(std::string_view job_id);

// The three names in the order they are removed: plain, input, audio.
std::array<std::string, 3> part_file_names(std::string_view job_id);

// Removes the three partial files from `folder`; every failure (a missing file included) is
// ignored. A link in their place is removed, never followed.
void remove_part_files(const std::filesystem::path& folder, std::string_view job_id);

} // namespace kavro::download
