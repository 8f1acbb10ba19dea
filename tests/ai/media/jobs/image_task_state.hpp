#pragma once

// The state word of the image task record at a path, as the tests of the jobs read it back.

#include "ai/media/detail/image_task.hpp"
#include "core/fs/file_reading.hpp"

#include <filesystem>
#include <string>

namespace kavro::ai::testing {

// "(none)" when there is no readable file, "(invalid)" when it holds no record.
inline std::string record_state(const std::filesystem::path& record) {
  auto text = fs::read_whole_file(record, {.follow_links = true, .regular_only = true});
  if (!text)
    return "(none)";
  auto task = read_image_task(*text);
  return task ? task->state : "(invalid)";
}

} // namespace kavro::ai::testing
