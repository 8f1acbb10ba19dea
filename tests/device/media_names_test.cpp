/*
 * Checks how a picked file's name becomes an id-prefixed media name or a refusal, and how a path
 * on the phone becomes a quoted file address for its shell. Results are compared as whole strings,
 * so a changed cleaning or escaping rule shows up here.
 */
#include "device/media_names.hpp"
#include "tests/device/media_names_support.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::device {
namespace {

using testing::without_id;

TEST(ToolboxMediaNames, safe_names_clean_the_stem_and_keep_a_known_type) {
  struct Case {
    std::string name;
    std::string safe; // empty: refused
  };
  // The stem is cut at 140 bytes without splitting a character: 139 letters plus a three-byte
  // character would make 142, so that character goes whole. A stem with nothing left after
  // trimming becomes "media".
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
  // A quote inside the address closes the quoted word, adds an escaped quote and opens it again.
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/Download/Quon/a b's 100%.jpg"),
            "'file:///sdcard/Download/Quon/a%20b'\\''s%20100%25.jpg'");
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/x#y?z`{}\"<>.png"),
            "'file:///sdcard/x%23y%3Fz%60%7B%7D%22%3C%3E.png'");
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/\xe7\x85\xa7.png"),
            "'file:///sdcard/%E7%85%A7.png'");
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/a/../b/./c\\d\t.png"),
            "'file:///sdcard/b/c/d.png'");
  // These characters stay unencoded, so the single quotes alone keep the shell from acting on
  // them.
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/&;$!()[]^|.png"),
            "'file:///sdcard/&;$!()[]^|.png'");
}

} // namespace
} // namespace kavro::device
