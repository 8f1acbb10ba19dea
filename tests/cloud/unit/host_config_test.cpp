// The host configuration file and the machine-sealed host credential.
#include "cloud/host_config.hpp"
#include "core/fs/file_reading.hpp"
#include "tests/support/temp_folder.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace kavro::cloud {
namespace {

// Checks two layers: the JSON file written by save_host_config and read by load_host_config, and
// the credential sealed by build_host_config and opened by decrypt_host_credential. The file cases
// work on file(), the credential cases on protection_, whose key folders and machine id lie in the
// same temp folder. A load has three outcomes, an error, a success holding nothing and a success
// holding a configuration, which is why the cases test the result and then its content. Rewriting
// the machine id file is how a case plays another computer.
class HostConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_ / "config");
    kavro::testing::write_file(temp_ / "machine-id", "machine-one\n");
    protection_.user_key_folder = temp_ / "keys/user";
    protection_.machine_key_folder = temp_ / "keys/machine";
    protection_.machine_id_path = temp_ / "machine-id";
  }
  std::filesystem::path file() const { return temp_ / "config/host-config.json"; }

  kavro::testing::TempFolder temp_;
  platform::ProtectOptions protection_;
};

TEST_F(HostConfigTest, saves_the_exact_bytes_owner_only_and_loads_them_back) {
  // The credential here is plain sample text: saving and loading carry it as it stands and do not
  // try to open it.
  const HostConfig config{"wss://cloud.kavro.invalid/api/v1/ws/host", "host-7", "QUJD"};
  ASSERT_TRUE(save_host_config(config, file()));
  auto bytes = fs::read_whole_file(file());
  ASSERT_TRUE(bytes);
  // The layout is part of the check: two spaces of indent, the keys in this order and no newline
  // at the end.
  EXPECT_EQ(*bytes, "{\n  \"server_ws\": \"wss://cloud.kavro.invalid/api/v1/ws/host\",\n"
                    "  \"host_id\": \"host-7\",\n  \"encrypted_credential\": \"QUJD\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto loaded = load_host_config(file());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, config);
}

TEST_F(HostConfigTest, reads_what_the_record_rules_allow_and_names_what_is_wrong) {
  struct Case {
    std::string_view text;
    // The start of the error after the prefix; none when the file loads.
    std::optional<std::string_view> error;
  };
  // Unknown keys are ignored, and an array gives the fields in their order. An empty file is an
  // error, unlike a missing one. A byte order mark is not skipped, and a second value after the
  // object is refused.
  const Case cases[] = {
      {R"({"server_ws":"a","host_id":"b","encrypted_credential":"c","extra":1})", std::nullopt},
      {R"(["a","b","c"])", std::nullopt},
      {"", "EOF while parsing"},
      {"\xEF\xBB\xBF{\"server_ws\":\"a\",\"host_id\":\"b\",\"encrypted_credential\":\"c\"}",
       "expected value"},
      {R"({"server_ws":"a","host_id":"b","encrypted_credential":"c"} {})", "trailing characters"},
      {R"({"server_ws":"a","encrypted_credential":"c"})", "missing field `host_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    kavro::testing::write_file(file(), c.text);
    auto loaded = load_host_config(file());
    if (!c.error) {
      ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message);
      EXPECT_EQ(**loaded, (HostConfig{"a", "b", "c"}));
      continue;
    }
    ASSERT_FALSE(loaded);
    // Only the start is compared, because the parser's text goes on after it, for instance with a
    // line and column.
    EXPECT_TRUE(loaded.error().message.starts_with(std::string(kHostConfigInvalidPrefix) +
                                                   std::string(*c.error)))
        << loaded.error().message;
  }
}

TEST_F(HostConfigTest, nothing_or_a_folder_is_no_configuration) {
  auto missing = load_host_config(file());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Puts a folder at the very path of the file; it must count as no configuration rather than as a
  // read error.
  std::filesystem::create_directories(file());
  auto folder = load_host_config(file());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
}

TEST_F(HostConfigTest, a_failed_save_keeps_the_previous_file) {
  const HostConfig first{"wss://a/api/v1/ws/host", "one", "QUJD"};
  ASSERT_TRUE(save_host_config(first, file()));
  // A file size limit makes the write fail half-way, whatever rights the test runs with; the
  // case has its process to itself.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // The three key names alone take 36 bytes, so no configuration fits in 16. Only the soft limit
  // is lowered, which lets the process raise it again without special rights.
  small.rlim_cur = 16;
  // A write past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write reports an error instead and save_host_config can return it.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto refused = save_host_config(HostConfig{"wss://b", "two", "REVG"}, file());
  // Restored before the result is checked, so that nothing after the save writes under the small
  // limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  EXPECT_FALSE(refused);
  auto loaded = load_host_config(file());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, first);
  // A bare file name, with no folder before it, is refused as a path.
  EXPECT_EQ(save_host_config(first, "host-config.json").error().message, kConfigPathInvalid);
}

TEST_F(HostConfigTest, seals_the_credential_for_this_machine_only) {
  auto config = build_host_config("wss://a", "h", "sekret-credential", protection_);
  ASSERT_TRUE(config) << config.error().message;
  // The sealed bytes are stored as standard padded Base64 on one line: a length divisible by four,
  // and neither the URL-safe characters nor line breaks.
  EXPECT_EQ(config->encrypted_credential.size() % 4, 0u);
  EXPECT_EQ(config->encrypted_credential.find_first_of("-_\n"), std::string::npos);
  EXPECT_EQ(config->encrypted_credential.find("sekret"), std::string::npos);
  auto clear = decrypt_host_credential(*config, protection_);
  ASSERT_TRUE(clear) << clear.error().message;
  EXPECT_EQ(*clear, "sekret-credential");

  // The key folders stay as they were and only the machine id changes, so the failure below comes
  // from the id alone.
  kavro::testing::write_file(temp_ / "machine-id", "machine-two\n");
  auto elsewhere = decrypt_host_credential(*config, protection_);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, kMachineProtectFailed);
}

TEST_F(HostConfigTest, refuses_empty_and_damaged_credentials) {
  EXPECT_EQ(build_host_config("wss://a", "h", "", protection_).error().message,
            kProtectInputLengthInvalid);
  auto config = build_host_config("wss://a", "h", "credential", protection_);
  ASSERT_TRUE(config);
  const std::string good = config->encrypted_credential;
  std::string unpadded = good;
  while (unpadded.ends_with('='))
    unpadded.pop_back();
  // A sealed text whose length needs no padding would come out of the loop unchanged. Dropping one
  // character then still leaves a length that is not a multiple of four.
  if (unpadded == good)
    unpadded.pop_back();
  // An empty text fails the length check. A line break inside and a missing padding are faults of
  // the Base64 text itself. The last row is well-formed Base64, as whole groups of four are
  // replaced, but its changed end no longer opens, so the error comes from the unsealing.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", kProtectInputLengthInvalid},
      {good.substr(0, 4) + "\n" + good.substr(4), kHostCredentialCorrupt},
      {unpadded, kHostCredentialCorrupt},
      {good.substr(0, good.size() - 8) + "AAAAAAAA", kMachineProtectFailed},
  };
  for (const auto& [text, error] : cases) {
    HostConfig damaged = *config;
    damaged.encrypted_credential = text;
    auto clear = decrypt_host_credential(damaged, protection_);
    ASSERT_FALSE(clear) << text;
    EXPECT_EQ(clear.error().message, error) << text;
  }
}

} // namespace
} // namespace kavro::cloud
