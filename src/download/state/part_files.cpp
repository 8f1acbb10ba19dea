/*
 * Builds the names of a job's partial files from its id and removes those files from a folder.
 * Removal takes its list from the same name functions.
 */
#include "download/state/part_files.hpp"

#include <unistd.h>

namespace kavro::download {
namespace {

// Id "a1" with ending ".part" gives ".kavro-a1.part".
std::string part_name_ending(std::string_view job_id, std::string_view ending) {
  std::string name = ".kavro-";
  name += job_id;
  name += ending;
  return name;
}

} // namespace

std::string part_file_name(std::string_view job_id) {
  return part_name_ending(job_id, ".part");
}
std::string input_part_file_name(std::string_view job_id) {
  return part_name_ending(job_id, ".input.part");
}
std::string audio_part_file_name(std::string_view job_id) {
  return part_name_ending(job_id, ".audio.part");
}

std::array<std::string, 3> part_file_names(std::string_view job_id) {
  return {part_file_name(job_id), input_part_file_name(job_id), audio_part_file_name(job_id)};
}

// A failed unlink does not end the loop, so the remaining names are still tried.
void remove_part_files(const std::filesystem::path& folder, std::string_view job_id) {
  for (const std::string& name : part_file_names(job_id))
    static_cast<void>(::unlink((folder / name).c_str()));
}

} // namespace kavro::download
