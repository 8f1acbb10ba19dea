#include "device/media_names.hpp"
#include "toolbox/detail/tool_files.hpp"
#include "toolbox/media_push.hpp"

#include <gtest/gtest.h>

namespace kavro::toolbox {
namespace {

// The name after the "<uuid>_" prefix.
std::string without_id(const std::string& name) {
  EXPECT_GT(name.size(), 37u) << name;
  EXPECT_EQ(name[36], '_') << name;
  return name.substr(37);
}

TEST(ToolboxMediaNames, safe_names_clean_the_stem_and_keep_a_known_type) {
  struct Case {
    std::string name;
    std::string safe; // empty: refused
  };
  const Case cases[] = {
      {"my holiday.MP4", "my holiday.mp4"},
      {"pics/a:b*c?.png", "pics_a_b_c_.png"},
      {"..\\..\\x.jpeg", "______x.jpeg"},
      {"  ..  .webp", "__.webp"},
      {" . . .webp", "media.webp"},
      {std::string(150, 'a') + ".mov", std::string(140, 'a') + ".mov"},
      {std::string(139, 'a') + "\xe7\x85\xa7.jpg", std::string(139, 'a') + ".jpg"},
      {"照片 1.JPG", "照片 1.jpg"},
      {"tab\there.png", "tab_here.png"},
      {"clip", ""},
      {"clip.", ""},
      {"clip.gif", ""},
  };
  for (const auto& c : cases) {
    auto safe = device::check_media_file_name(c.name);
    if (c.safe.empty()) {
      ASSERT_FALSE(safe) << c.name;
      EXPECT_EQ(safe.error().message, device::kUnsupportedMedia);
    } else {
      ASSERT_TRUE(safe) << c.name;
      EXPECT_EQ(without_id(*safe), c.safe) << c.name;
    }
  }
  EXPECT_NE(*device::check_media_file_name("a.png"), *device::check_media_file_name("a.png"));
}

TEST(ToolboxMediaNames, scan_uris_are_percent_encoded_and_one_shell_word) {
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/Download/Quon/a b's 100%.jpg"),
            "'file:///sdcard/Download/Quon/a%20b'\\''s%20100%25.jpg'");
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/x#y?z`{}\"<>.png"),
            "'file:///sdcard/x%23y%3Fz%60%7B%7D%22%3C%3E.png'");
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/\xe7\x85\xa7.png"),
            "'file:///sdcard/%E7%85%A7.png'");
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/a/../b/./c\\d\t.png"),
            "'file:///sdcard/b/c/d.png'");
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/&;$!()[]^|.png"),
            "'file:///sdcard/&;$!()[]^|.png'");
}

TEST(ToolboxMediaNames, album_names_in_both_modes) {
  struct Case {
    std::string name;
    bool safe;
    std::string result;
  };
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
  EXPECT_EQ(without_id(*album_file_name("my holiday.MP4", true)), "my holiday.mp4");
}

TEST(ToolboxMediaNames, size_limits_of_album_pushes_and_tool_files) {
  struct Case {
    std::uint64_t size;
    bool album_ok;
    bool tool_file_ok;
  };
  constexpr std::uint64_t mib = 1024 * 1024;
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
