/*
 * Gives a test a throwaway folder holding a fixed machine identity and the paths for its keys,
 * plus the helpers to seal text and check refusals. SetUp builds the folder first and then the
 * options that point into it; the key folders are named there but not created, so first use stays
 * observable. Tests hand these options to protect and unprotect, and TearDown deletes whatever
 * they left.
 */
#pragma once

// A private temporary key store and machine identity for each data protection test.

#include "platform/protect/protect.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::platform::testing {

// Handed to protect and unprotect as the caller's text, and expected back unchanged as the error
// message.
inline constexpr std::string_view failure_text = "Windows DPAPI 操作失败";
inline constexpr std::string_view this_machine_id = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
inline constexpr ProtectScope both_scopes[] = {ProtectScope::User, ProtectScope::Machine};

inline const char* scope_name(ProtectScope scope) {
  return scope == ProtectScope::User ? "user scope" : "machine scope";
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on. A missing parent folder is not reported.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProtectTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavro-protect-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // options_in reads root_, so root_ must be set before it.
    options_ = options_in(root_);
    write_file(options_.machine_id_path, this_machine_id);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Separate key folders below `folder`, sharing this test's machine identity.
  ProtectOptions options_in(const std::filesystem::path& folder) const {
    return {.user_key_folder = folder / "user-keys",
            .machine_key_folder = folder / "machine-keys",
            .machine_id_path = root_ / "machine-id"};
  }

  static std::filesystem::path key_file(const ProtectOptions& options, ProtectScope scope) {
    return scope == ProtectScope::User ? options.user_key_folder / "user.key"
                                       : options.machine_key_folder / "machine.key";
  }

  std::vector<std::uint8_t> sealed(std::string_view text, ProtectScope scope) const {
    auto blob = protect(bytes_of(text), scope, failure_text, options_);
    // A failure is recorded but does not stop the test; the caller then gets an empty blob.
    EXPECT_TRUE(blob.has_value()) << scope_name(scope);
    return blob.value_or(std::vector<std::uint8_t>{});
  }

  std::filesystem::path root_;
  ProtectOptions options_;
};

// Asserts that `result` failed with exactly `text`.
template <class T>
::testing::AssertionResult failed_with(const Result<T>& result, std::string_view text) {
  if (result.has_value())
    return ::testing::AssertionFailure() << "succeeded";
  if (result.error().message != text) {
    return ::testing::AssertionFailure() << "failed with \"" << result.error().message << "\"";
  }
  return ::testing::AssertionSuccess();
}

} // namespace kavro::platform::testing
