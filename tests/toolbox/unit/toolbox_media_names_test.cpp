/*
 * Checks the names and sizes accepted for album pushes, next to the size limit of tool files. Name
 * cases put the expected name or error text in one column, so one comparison covers both outcomes.
 * Size cases run both limits on the same number to show where they part.
 */
#include "device/media_names.hpp"
#include "tests/device/media_names_support.hpp"
#include "toolbox/detail/tool_files.hpp"
#include "toolbox/media_push.hpp"

#include <gtest/gtest.h>

namespace kavro::toolbox {
namespace {

using device::testing::without_id;

TEST(ToolboxMediaNames, album_names_in_both_modes) {
  struct Case {
    std::string name;
    bool safe;
    std::string result;
  };
  // The long name has 185 characters, over the limit of 180. With the flag set, "clip" is
  // unsupported media instead of a missing extension.
  const Case cases[] = {
      {"photo.JPG", false, "photo.JPG"},
      {"D:\\pics\\a.png", false, "a.png"},
      {"pics/a.png", false, "a.png"},
      {std::string(181, 'a') + ".png", false, std::string(kInvalidFileName)},
      {"dir/..", false, std::string(kInvalidFileName)},
      {"clip", false, std::string(kMissingExtension)},
      {"clip.", false, std::string(device::kUnsupportedMedia)},
      {"clip.gif", false, std::string(device::kUnsupportedMedia)},
      {"clip", true, std::string(device::kUnsupportedMedia)},
  };
  for (const auto& c : cases) {
    auto name = album_file_name(c.name, c.safe);
    EXPECT_EQ(name ? *name : name.error().message, c.result) << c.name;
  }
  // With the flag set the name carries an id, which has to be removed before comparing; the
  // extension is lowered.
  EXPECT_EQ(without_id(*album_file_name("my holiday.MP4", true)), "my holiday.mp4");
}

TEST(ToolboxMediaNames, size_limits_of_album_pushes_and_tool_files) {
  struct Case {
    std::uint64_t size;
    bool album_ok;
    bool tool_file_ok;
  };
  constexpr std::uint64_t mib = 1024 * 1024;
  // Both limits are inclusive and refuse zero: 512 MiB for the album, 1024 MiB for a tool file.
  const Case cases[] = {
      {0, false, false},         {1, true, true},
      {512 * mib, true, true},   {512 * mib + 1, false, true},
      {1024 * mib, false, true}, {1024 * mib + 1, false, false},
  };
  for (const auto& c : cases) {
    const auto album = check_media_push_size(c.size);
    EXPECT_EQ(album.has_value(), c.album_ok) << c.size;
    if (!album) {
      EXPECT_EQ(album.error().message, kMediaSize);
    }
    const auto tool = check_tool_file_size(c.size);
    EXPECT_EQ(tool.has_value(), c.tool_file_ok) << c.size;
    if (!tool) {
      EXPECT_EQ(tool.error().message, kToolFileSize);
    }
  }
}

} // namespace
} // namespace kavro::toolbox
