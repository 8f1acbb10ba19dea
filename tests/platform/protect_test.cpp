/*
 * Checks the sealed blobs themselves: that they open to the same data, hide it, and are refused
 * once the bytes, key, scope or machine identity no longer match. A typical test seals with the
 * fixture's options, changes one thing, and expects unprotect to fail with exactly the text it was
 * given. The blob layout is written down here as well, to name the field in a failure message and
 * to pick out the nonce.
 */
#include "platform/protect/protect.hpp"
#include "tests/platform/protect_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

namespace kavro::platform::testing {
namespace {

// Where each header field starts; the body follows the tag.
struct BlobField {
  const char* name;
  std::size_t offset;
};
// Must stay in ascending order for field_at. The gaps give the sizes: 8 bytes of key id, 12 of
// nonce and 16 of tag, with the body from byte 42 on.
constexpr BlobField blob_fields[] = {{"magic", 0},  {"version", 4}, {"scope", 5}, {"key id", 6},
                                     {"nonce", 14}, {"tag", 26},    {"body", 42}};

// The last field starting at or before `offset` wins: 25 is still the nonce, 26 is the tag, and 42
// or more is the body.
const char* field_at(std::size_t offset) {
  const char* name = blob_fields[0].name;
  for (const auto& field : blob_fields) {
    if (offset >= field.offset)
      name = field.name;
  }
  return name;
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 generator(7);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes)
    byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

TEST_F(ProtectTest, round_trips_in_each_scope) {
  // From nothing at all to 70000 bytes, more than a 16-bit length can count, with text outside
  // ASCII in between.
  const std::vector<std::uint8_t> payloads[] = {
      {},
      bytes_of("k"),
      bytes_of(R"({"access_token":"令牌","user":"操作员"})"),
      random_bytes(70000)};
  for (const auto scope : both_scopes) {
    for (const auto& payload : payloads) {
      SCOPED_TRACE(::testing::Message() << scope_name(scope) << ", " << payload.size() << " bytes");
      const auto blob = protect(payload, scope, failure_text, options_);
      ASSERT_TRUE(blob.has_value());
      const auto opened = unprotect(*blob, scope, failure_text, options_);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, payload);
    }
  }
}

TEST_F(ProtectTest, seals_equal_data_into_different_blobs_without_the_clear_text) {
  const std::string_view secret = "sk-live-0123456789abcdef";
  for (const auto scope : both_scopes) {
    SCOPED_TRACE(scope_name(scope));
    const auto first = sealed(secret, scope);
    const auto second = sealed(secret, scope);
    // Equal lengths also keep the nonce comparison below within both blobs, as long as they reach
    // byte 26.
    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);
    // Compares bytes 14 to 25 alone. The blobs as a whole could differ elsewhere and still share a
    // nonce.
    EXPECT_FALSE(std::equal(first.begin() + 14, first.begin() + 26, second.begin() + 14))
        << "nonce reused";
    // search returns an empty range when the secret does not occur.
    EXPECT_EQ(std::ranges::search(first, secret).size(), 0u);
  }
}

TEST_F(ProtectTest, creates_private_key_files_on_first_use) {
  for (const auto scope : both_scopes) {
    SCOPED_TRACE(scope_name(scope));
    // Called for its side effect: sealing creates the folder and the key.
    sealed("x", scope);
    const auto file = key_file(options_, scope);
    struct stat folder_info {};
    struct stat file_info {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &folder_info), 0);
    // lstat, so that a link to a regular file would not pass as one.
    ASSERT_EQ(::lstat(file.c_str(), &file_info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(file_info.st_mode));
    EXPECT_EQ(file_info.st_mode & 07777, 0600u);
    EXPECT_EQ(file_info.st_size, 32);
    // The temporary file the key was written to is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  }
}

TEST_F(ProtectTest, machine_blob_opens_only_with_the_same_machine_identity) {
  const auto blob = sealed("host credential", ProtectScope::Machine);
  // Only the identity changes while the key file stays, so the refusal below is due to the
  // identity alone.
  write_file(options_.machine_id_path, "0f5e2a9c1b7d4e3f8a6b5c4d3e2f1a0b\n");
  EXPECT_TRUE(
      failed_with(unprotect(blob, ProtectScope::Machine, failure_text, options_), failure_text));
  // Only the identity itself counts, not the white space around it.
  write_file(options_.machine_id_path, "  3d1219c7c4c5404aaa1f6d2a48adfda4 \r\n");
  EXPECT_TRUE(unprotect(blob, ProtectScope::Machine, failure_text, options_).has_value());
}

TEST_F(ProtectTest, machine_scope_fails_without_a_machine_identity) {
  const struct {
    const char* name;
    std::optional<std::string_view> content;
  } cases[] = {{"missing", std::nullopt}, {"empty", ""}, {"white space only", " \n\t\n"}};
  // Both blobs are sealed while the identity is still there; afterwards a machine blob could not
  // be made.
  const auto user_blob = sealed("api key", ProtectScope::User);
  const auto machine_blob = sealed("host credential", ProtectScope::Machine);
  for (const auto& identity : cases) {
    SCOPED_TRACE(identity.name);
    // Clears the previous case's content, and for the case without content leaves no file at all.
    std::filesystem::remove(options_.machine_id_path);
    if (identity.content)
      write_file(options_.machine_id_path, *identity.content);
    EXPECT_TRUE(failed_with(protect(bytes_of("x"), ProtectScope::Machine, failure_text, options_),
                            failure_text));
    EXPECT_TRUE(failed_with(unprotect(machine_blob, ProtectScope::Machine, failure_text, options_),
                            failure_text));
    // The user scope never reads the machine identity.
    EXPECT_TRUE(unprotect(user_blob, ProtectScope::User, failure_text, options_).has_value());
    EXPECT_TRUE(protect(bytes_of("x"), ProtectScope::User, failure_text, options_).has_value());
  }
}

TEST_F(ProtectTest, blob_of_another_key_store_fails) {
  // Its key folders are separate but the machine identity is shared, so in machine scope too only
  // the key differs.
  const auto other = options_in(root_ / "other-account");
  for (const auto scope : both_scopes) {
    SCOPED_TRACE(scope_name(scope));
    const auto blob = sealed("secret", scope);
    // Gives the other store a key of its own; without one, opening would fail merely because no
    // key exists.
    ASSERT_TRUE(protect(bytes_of("own key"), scope, failure_text, other).has_value());
    EXPECT_TRUE(failed_with(unprotect(blob, scope, failure_text, other), failure_text));
  }
}

TEST_F(ProtectTest, opening_never_creates_a_key) {
  const auto blob = sealed("secret", ProtectScope::User);
  // Nothing has been sealed with these options, so the folder does not exist yet and must not
  // appear through a failed opening.
  const auto fresh = options_in(root_ / "fresh");
  EXPECT_TRUE(failed_with(unprotect(blob, ProtectScope::User, failure_text, fresh), failure_text));
  EXPECT_FALSE(std::filesystem::exists(fresh.user_key_folder));
}

TEST_F(ProtectTest, blob_of_the_other_scope_fails) {
  // Both scopes' keys in one folder, as in the default layout.
  options_.machine_key_folder = options_.user_key_folder;
  // Sealing in both scopes puts both keys in place, so neither refusal below can come from a
  // missing key.
  const auto user_blob = sealed("secret", ProtectScope::User);
  const auto machine_blob = sealed("secret", ProtectScope::Machine);
  EXPECT_TRUE(failed_with(unprotect(user_blob, ProtectScope::Machine, failure_text, options_),
                          failure_text));
  EXPECT_TRUE(failed_with(unprotect(machine_blob, ProtectScope::User, failure_text, options_),
                          failure_text));
}

TEST_F(ProtectTest, any_changed_byte_fails_with_the_callers_text) {
  // Differs from the text used for sealing, which shows that the message comes from the failing
  // call.
  const std::string_view text = "Windows 登录凭据加密操作失败";
  for (const auto scope : both_scopes) {
    const auto blob = sealed("{\"session\":1}", scope);
    // Covers the header as well as the body: a change to the version, scope or key id must be
    // refused just like one to the encrypted data.
    for (std::size_t offset = 0; offset < blob.size(); ++offset) {
      SCOPED_TRACE(::testing::Message()
                   << scope_name(scope) << ", " << field_at(offset) << " byte " << offset);
      auto changed = blob;
      // Flipping the lowest bit changes the byte whatever its value, so no offset is tested with
      // an unchanged blob.
      changed[offset] ^= 0x01;
      EXPECT_TRUE(failed_with(unprotect(changed, scope, text, options_), text));
    }
  }
}

TEST_F(ProtectTest, truncated_extended_and_empty_blobs_fail) {
  for (const auto scope : both_scopes) {
    SCOPED_TRACE(scope_name(scope));
    const auto blob = sealed("credential", scope);
    // Runs from the empty blob to one byte short of the whole, so it cuts inside each header field
    // and at each boundary between them.
    for (std::size_t size = 0; size < blob.size(); ++size) {
      EXPECT_TRUE(failed_with(unprotect(std::span(blob).first(size), scope, failure_text, options_),
                              failure_text))
          << size << " bytes kept";
    }
    // The original bytes stay intact in front, so one extra zero at the end must be enough for a
    // refusal.
    auto extended = blob;
    extended.push_back(0);
    EXPECT_TRUE(failed_with(unprotect(extended, scope, failure_text, options_), failure_text));
  }
}

} // namespace
} // namespace kavro::platform::testing
