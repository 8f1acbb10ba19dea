// The file channel's records and the rules that judge and name an upload.
#include "device/media_names.hpp"
#include "host/channels/detail/file_channel.hpp"
#include "host/channels/transfer_checks.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {
namespace {

// Views the text without copying it; the characters must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TransferChecksRecords, reads_file_begin_in_both_forms) {
  // The id may come in upper case without hyphens and is written back in lower case with them. The
  // size uses the full unsigned 64-bit range, and the unknown key is skipped with its nested
  // value.
  auto object = read_shard_file_begin(
      bytes(R"({"transfer_id":"67E5504410B1426F9247BB680E5FE0C8","device_id":"d",)"
            R"("file_name":"a.jpg","kind":"media","size":18446744073709551615,)"
            R"("extra":[{"a":1}]})"));
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->transfer_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(object->size, 18446744073709551615ull);
  EXPECT_FALSE(object->media_name_safety);
  // Five elements are enough: the sixth, the media name flag, may be left out and is then false,
  // as in the object form.
  auto array =
      read_shard_file_begin(bytes(R"(["67E5504410B1426F9247BB680E5FE0C8","d","a","file",3])"));
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->kind, "file");
  EXPECT_FALSE(array->media_name_safety);

  // Without a reason the key is left out altogether, not written as null.
  ShardFileStatus status{array->transfer_id, TransferStatus::success, std::nullopt};
  EXPECT_EQ(write_shard_file_status(status),
            R"({"transfer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"success"})");
  status.status = TransferStatus::failure;
  status.reason = "invalid_file";
  // The frame is the type byte 6 followed by the same JSON that the record writer gives.
  const auto frame = shard_file_status_frame(status);
  EXPECT_EQ(frame.front(), 6);
  EXPECT_EQ(std::string(frame.begin() + 1, frame.end()),
            R"({"transfer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"failure",)"
            R"("reason":"invalid_file"})");
  const auto capabilities = capabilities_frame();
  ASSERT_EQ(capabilities.size(), 34u);
  EXPECT_EQ(capabilities.front(), 8);
}

TEST(TransferChecksRecords, refuses_malformed_records) {
  // The flag may be absent but not null, and an array must have five or six elements. The ids fail
  // for being short or for the letter g. A size has to be a whole, unsigned number, so -1, 1.0 and
  // a quoted 1 are all refused.
  const std::string_view refused[] = {
      R"({"transfer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_id":"d","file_name":"a",)"
      R"("kind":"file","size":1,"media_name_safety":null})",
      R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","d","a","file"])",
      R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","d","a","file",1,false,7])",
      R"(["67e55044","d","a","file",1])",
      R"(["67e55044-10b1-426f-9247-bb680e5fe0cg","d","a","file",1])",
      R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","d","a","file",-1])",
      R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","d","a","file",1.0])",
      R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","d","a","file","1"])",
      R"("text")",
      R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","d","a","file",1] x)",
  };
  for (auto text : refused)
    EXPECT_FALSE(read_shard_file_begin(bytes(text))) << text;
  // The column is that of the closing bracket: two brackets, two quotes and 36 id characters make
  // 40. The message asks for 6 elements, counting the optional flag as well.
  EXPECT_EQ(
      read_shard_file_begin(bytes(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])")).error().message,
      "invalid length 1, expected struct ShardFileBegin with 6 elements at line 1 column 40");

  EXPECT_TRUE(read_shard_clipboard_subscription(bytes(R"({"device_id":"d","active":true})")));
  // Here too the position is the closing brace, the 17th character, because only there is it
  // certain that the field is missing.
  EXPECT_EQ(read_shard_clipboard_subscription(bytes(R"({"device_id":"d"})")).error().message,
            "missing field `active` at line 1 column 17");
  EXPECT_EQ(read_shard_clipboard_subscription(bytes(R"(["d"])")).error().message,
            "invalid length 1, expected struct ShardClipboardSubscription with 2 elements at line "
            "1 column 5");
}

struct Allowed {
  std::string_view kind;
  std::string_view name;
  std::uint64_t size;
  bool allowed;
};

TEST(TransferChecksRules, allows_by_kind_name_and_size) {
  // The limits are inclusive: 1073741824 bytes (1 GiB) for an apk, 536870912 (512 MiB) for a file.
  // Zero bytes are refused for each kind. Extensions ignore case but kinds do not, so "Media" is
  // refused. A bare ".apk" passes while a bare ".jpg" does not, and for a file even an empty name
  // passes.
  const Allowed cases[] = {
      {"apk", "App.APK", 1073741824, true},
      {"apk", "App.APK", 1073741825, false},
      {"apk", "apk", 1, false},
      {"apk", ".apk", 1, true},
      {"file", "", 536870912, true},
      {"file", "", 536870913, false},
      {"media", "a.JpEg", 1, true},
      {"media", ".jpg", 1, false},
      {"media", "a.gif", 1, false},
      {"media", "..", 1, false},
      {"media", "noext", 1, false},
      {"media", "a.mp4", 536870913, false},
      {"apk", "a.apk", 0, false},
      {"file", "a", 0, false},
      {"media", "a.png", 0, false},
      {"Media", "a.png", 1, false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(is_transfer_allowed(entry.kind, entry.name, entry.size), entry.allowed)
        << entry.kind << " " << entry.name << " " << entry.size;
  }
}

TEST(TransferChecksRules, sanitizes_names_that_leave_their_folder) {
  // Each of these characters takes three bytes in UTF-8, so 60 of them make 180 bytes, right at
  // the limit.
  std::string chinese;
  for (int i = 0; i < 60; ++i)
    chinese += "文";
  // Refused are separators, two dots in a row anywhere, a lone dot, control characters and a
  // leading drive letter. The control characters include DEL and U+0085, which is two bytes in
  // UTF-8; its literal is split so that the b after it is not read as another hex digit. "1:a"
  // passes because a digit is no drive letter, and "x:y" further into a name is fine.
  const std::pair<std::string, bool> cases[] = {
      {std::string(180, 'a'), true},
      {std::string(181, 'a'), false},
      {chinese, true},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"..", false},
      {"x..y", false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},
      {"a\x7F", false},
      {".", false},
      {"C:name", false},
      {"z:", false},
      {"a.b.c d;$'\"x:y", true},
      {"1:a", true},
  };
  for (const auto& [name, passes] : cases) {
    auto sanitized = sanitize_transfer_file_name(name);
    EXPECT_EQ(sanitized.has_value(), passes) << name;
    if (sanitized) {
      // A name is accepted as it stands or refused; it is not repaired.
      EXPECT_EQ(*sanitized, name);
    }
  }
}

// The part of an album name after "<uuid>_".
std::string album_stem(std::string_view name) {
  // Checks the rules that hold for each made name, then returns what follows the random id, so
  // that cases can compare fixed text.
  auto made = device::check_media_file_name(name);
  // This check does not end the case, so the return below it keeps the empty result from being
  // dereferenced.
  EXPECT_TRUE(made) << name;
  if (!made)
    return {};
  EXPECT_EQ((*made)[36], '_');
  EXPECT_TRUE(Uuid::parse(made->substr(0, 36))) << *made;
  EXPECT_TRUE(is_transfer_allowed("media", *made, 1)) << *made;
  // 36 characters of id, the underscore, at most 140 bytes of stem and an extension of up to five,
  // such as ".jpeg", add up to 182.
  EXPECT_LE(made->size(), 182u);
  return made->substr(37);
}

TEST(TransferChecksRules, names_media_for_the_album) {
  // A missing extension, an empty one and an unsupported one all give the same message.
  for (auto refused : {"noext", "ends.", "a.gif"})
    EXPECT_EQ(device::check_media_file_name(refused).error().message, device::kUnsupportedMedia)
        << refused;
  // The extension is lowered, while the stem keeps its case.
  EXPECT_EQ(album_stem("Clip.MOV"), "Clip.mov");
  EXPECT_EQ(album_stem(std::string(200, 'a') + ".jpg"), std::string(140, 'a') + ".jpg");
  // A stem that is empty, or holds nothing but dots and spaces, is replaced by "media".
  EXPECT_EQ(album_stem(".jpg"), "media.jpg");
  EXPECT_EQ(album_stem(" . . .png"), "media.png");
  EXPECT_EQ(album_stem("a..b.webp"), "a__b.webp");
  // Dots are replaced in pairs from the left, so the third one stays.
  EXPECT_EQ(album_stem("a...b.jpeg"), "a__.b.jpeg");
  EXPECT_EQ(album_stem("x:y?z.mp4"), "x_y_z.mp4");
  // A character that would pass 140 bytes is dropped whole.
  EXPECT_EQ(album_stem(std::string(139, 'a') + "文.jpg"), std::string(139, 'a') + ".jpg");
  // The id is new on each call, so two uploads with the same name get different album names.
  EXPECT_NE(*device::check_media_file_name("a.jpg"), *device::check_media_file_name("a.jpg"));
}

TEST(TransferChecksRules, quotes_the_scan_uri_as_one_shell_word) {
  // The space and the percent sign are percent-encoded. The apostrophe is not, so the shell word
  // is closed, an escaped quote added and the word opened again.
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/Download/Quon/a b's 100%.jpg"),
            "'file:///sdcard/Download/Quon/a%20b'\\''s%20100%25.jpg'");
  // Each of the character's three UTF-8 bytes is encoded on its own.
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/文.png"), "'file:///sdcard/%E6%96%87.png'");
  // Left as it is, the # would start a fragment and cut the path short.
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/a#b.png"), "'file:///sdcard/a%23b.png'");
  // The percent sign is encoded again, or "%41" would be read back as the letter A.
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/%41.png"), "'file:///sdcard/%2541.png'");
  // The ".." takes "x" away with it. The characters & ; ( ) stay unencoded, and only the single
  // quotes keep the shell from acting on them.
  EXPECT_EQ(device::build_media_scan_uri("/sdcard/x/../a&b;(c).png"),
            "'file:///sdcard/a&b;(c).png'");
}

} // namespace
} // namespace kavro::host
