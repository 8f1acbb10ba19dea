/*
 * Checks how an FFmpeg executable is judged fit for use: whether it runs, which licence its own
 * texts show, and whether the files beside it match a manifest of SHA-256 digests. The packaged
 * build and Debian's are inspected as they are, while small shell scripts replace FFmpeg where a
 * text, an exit code or a hang has to be controlled. A manifest made here is computed from a
 * temporary folder once that folder is filled and goes in through the options, so a file changed
 * afterwards shows as a mismatch. The last test takes another way in: it names its script through
 * an environment variable and asks for the verdict from several threads.
 */
#include "core/crypto.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "shell/media_runtime/detail/license_classification.hpp"
#include "shell/media_runtime/media_runtime.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

const fs::path kPackagedFfmpeg = kavro::testing::vendor_dir() / "ffmpeg/ffmpeg";
const fs::path kDebianFfmpeg = "/usr/bin/ffmpeg";

// A manifest of exactly the files in `folder` (sub-folders such as fonts/ are not listed).
std::string manifest_of(const fs::path& folder) {
  // Keys are bare file names and values are digests of the content at this moment, so the folder
  // has to be complete before the call.
  json::Value files = json::Value::object();
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file())
      files[entry.path().filename().string()] = crypto::sha256_hex(read_file(entry.path()));
  }
  json::Value manifest = {{"version", "test"}, {"distribution", "LGPL-2.1-or-later"}};
  manifest["files"] = files;
  return json::write_pretty(manifest);
}

// A stand-in executable answering "-version" and "-L" with fixed texts and exit codes.
fs::path fake_ffmpeg(const fs::path& folder, const std::string& version_text,
                     const std::string& license_text, int version_exit = 0) {
  // The name matters: it becomes the key "ffmpeg" when manifest_of lists the folder.
  const fs::path script = folder / "ffmpeg";
  // Both texts land between single quotes in the script, so they must not contain a single quote
  // themselves. printf gets them as arguments of %s, which keeps line ends and percent signs as
  // they are. An argument other than -version falls through to the licence text and ends with exit
  // code 0; version_exit affects just the version run.
  write_file(script, "#!/bin/sh\n"
                     "if [ \"$1\" = -version ]; then printf '%s' '" +
                         version_text + "'; exit " + std::to_string(version_exit) +
                         "; fi\n"
                         "printf '%s' '" +
                         license_text + "'\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

const std::string kLgplText = "This library is free software; you can redistribute it under the "
                              "terms of the GNU Lesser General Public License version 2.1";
const std::string kLgplVersion = "ffmpeg version 5.1.9\nconfiguration: --enable-shared\n";

// Runs that may take long: FFmpeg loads slowly on a busy machine. The case of a hung FFmpeg
// sets a short limit of its own.
MediaRuntimeOptions patient(std::optional<std::string> manifest = std::nullopt) {
  // Without an argument no manifest text is set, and the choice of manifest is left to the
  // inspection; the packaged build is expected to pass that way.
  return {.manifest_text = std::move(manifest), .run_limit = kavro::testing::kGenerousLimit};
}

TEST(MediaRuntime, packaged_build_is_lgpl_runnable_and_acceptable) {
  // A fatal check, since the statuses below would say nothing useful about a file that is not
  // there.
  ASSERT_TRUE(fs::exists(kPackagedFfmpeg)) << "the build assembles the vendor folder";
  const auto status = inspect_ffmpeg_runtime(kPackagedFfmpeg, patient());
  EXPECT_EQ(status.license_class, kLicenseLgpl);
  EXPECT_TRUE(status.runnable);
  EXPECT_TRUE(status.license_acceptable);
  EXPECT_TRUE(status.version.starts_with("ffmpeg version ")) << status.version;
  EXPECT_EQ(status.executable, kPackagedFfmpeg.string());
  EXPECT_EQ(status.detail, std::nullopt);
}

TEST(MediaRuntime, debian_gpl_build_is_refused) {
  if (!fs::exists(kDebianFfmpeg))
    GTEST_SKIP() << "Debian's ffmpeg package is not installed";
  const auto status = inspect_ffmpeg_runtime(kDebianFfmpeg, patient());
  EXPECT_EQ(status.license_class, kLicenseGpl);
  // Running and being acceptable are separate answers: this build starts well and is refused all
  // the same.
  EXPECT_TRUE(status.runnable);
  EXPECT_FALSE(status.license_acceptable);
}

// A copy of the packaged set, so single files can be changed or removed.
class PackagedCopy : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running on a half-filled folder.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPackagedFfmpeg));
    for (const auto& entry : fs::directory_iterator(kPackagedFfmpeg.parent_path())) {
      // Links are followed both by this check and by copy_file, so a library reached through a
      // link arrives as a file of its own under the link's name. Folders are passed over, as they
      // are in manifest_of.
      if (entry.is_regular_file())
        fs::copy_file(entry.path(), folder / entry.path().filename());
    }
    // Taken after the last copy and before the test body, so it records the unchanged set.
    manifest = manifest_of(folder.path());
  }
  // Hands out the digests from SetUp, not those of the folder as it is now; that difference is
  // what the tests below rely on.
  MediaRuntimeOptions options() const { return patient(manifest); }

  TempFolder folder;
  std::string manifest;
};

// The baseline for the tests that follow: the copy passes under the same options, so a refusal
// there comes from what the test did to it.
TEST_F(PackagedCopy, unchanged_copy_is_acceptable) {
  EXPECT_TRUE(inspect_ffmpeg_runtime(folder / "ffmpeg", options()).license_acceptable);
}

TEST_F(PackagedCopy, one_changed_byte_in_a_library_makes_it_unacceptable) {
  const fs::path library = folder / "libswscale.so.6";
  std::string bytes = read_file(library);
  // Flips the lowest bit of the middle byte, for example 0x40 to 0x41. The size and the name stay
  // the same, so the change shows in the digest alone.
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(library, bytes);
  const auto status = inspect_ffmpeg_runtime(folder / "ffmpeg", options());
  // Licence and run still come out well, which leaves the altered library as the reason for the
  // refusal.
  EXPECT_EQ(status.license_class, kLicenseLgpl);
  EXPECT_TRUE(status.runnable);
  EXPECT_FALSE(status.license_acceptable);
}

TEST_F(PackagedCopy, a_missing_library_makes_it_unacceptable) {
  fs::remove(folder / "libavfilter.so.8");
  // Class and runnable are left unchecked: without one of its libraries the program may not even
  // start.
  const auto status = inspect_ffmpeg_runtime(folder / "ffmpeg", options());
  EXPECT_FALSE(status.license_acceptable);
}

struct ManifestCase {
  const char* name;
  std::string manifest;
};

TEST_F(PackagedCopy, malformed_manifests_are_unacceptable) {
  // Each text breaks one rule: it does not parse, lacks the list, lists nothing, names a file
  // outside the folder, or gives a number for a digest. The empty list matters because a plain
  // loop over its entries would find no mismatch.
  const std::vector<ManifestCase> cases = {
      {"not json", "{"},
      {"no files", R"({"version":"x"})"},
      {"empty files", R"({"files":{}})"},
      {"name with a slash", R"({"files":{"../ffmpeg":"00"}})"},
      {"digest not a string", R"({"files":{"ffmpeg":1}})"},
  };
  for (const auto& c : cases) {
    // The folder stays untouched throughout, so the manifest text alone decides.
    const MediaRuntimeOptions custom = patient(c.manifest);
    EXPECT_FALSE(inspect_ffmpeg_runtime(folder / "ffmpeg", custom).license_acceptable) << c.name;
  }
}

// What lies at vendor/ffmpeg/ffmpeg below a program folder decides whether it has a packaged
// FFmpeg: only an ordinary file counts.
TEST(MediaRuntime, a_program_folder_has_a_packaged_ffmpeg_only_as_an_ordinary_file) {
  struct Case {
    const char* name;
    // Receives the full path where the executable would lie and puts something, or nothing, there.
    std::function<void(const fs::path& ffmpeg)> lay;
    bool found;
  };
  const std::vector<Case> cases = {
      {"an ordinary file",
       [](const fs::path& ffmpeg) {
         fs::create_directories(ffmpeg.parent_path());
         // No chmod follows, unlike for the scripts that get run: the file is expected to be found
         // without being made executable.
         write_file(ffmpeg, "#!/bin/sh\n");
       },
       true},
      {"nothing there", [](const fs::path&) {}, false},
      {"a folder", [](const fs::path& ffmpeg) { fs::create_directories(ffmpeg); }, false},
      {"only the vendor folder",
       [](const fs::path& ffmpeg) { fs::create_directories(ffmpeg.parent_path()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that nothing laid by one is found by the next.
    const TempFolder program;
    const fs::path ffmpeg = program.path() / "vendor/ffmpeg/ffmpeg";
    c.lay(ffmpeg);
    const auto found = packaged_ffmpeg_in(program.path());
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(ffmpeg) : std::nullopt);
  }
}

TEST(MediaRuntime, no_executable_is_not_inspected) {
  const auto status = inspect_ffmpeg_runtime(std::nullopt);
  // Comparing the whole status also catches a field that was filled unexpectedly. Designated
  // initialisers must follow the order in which the struct declares its members.
  EXPECT_EQ(status, (FfmpegRuntimeStatus{.version = "",
                                         .license_class = std::string(kLicenseNotInspected),
                                         .executable = std::nullopt,
                                         .detail = std::string(kNoPackagedFfmpeg),
                                         .runnable = false,
                                         .license_acceptable = false}));
}

struct FakeCase {
  const char* name;
  std::string version_text;
  std::string license_text;
  int version_exit;
  std::string_view license_class;
  bool runnable;
};

TEST(MediaRuntime, classifies_fake_builds) {
  // All four must be refused, for different reasons. The first shows that the class does not
  // settle the verdict: its licence text is LGPL, but its configuration has --enable-nonfree. In
  // the last, exit code 1 from the version run leaves the class unknown although the licence text
  // would have been fine.
  const std::vector<FakeCase> cases = {
      {"non-free build", "ffmpeg version x\nconfiguration: --enable-nonfree\n", kLgplText, 0,
       kLicenseLgpl, true},
      {"unknown licence", kLgplVersion, "All rights reserved.", 0, kLicenseNeedsReview, true},
      {"gpl licence", kLgplVersion, "GNU General Public License version 3", 0, kLicenseGpl, true},
      {"version run fails", kLgplVersion, kLgplText, 1, kLicenseUnknown, false},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const auto executable =
        fake_ffmpeg(folder.path(), c.version_text, c.license_text, c.version_exit);
    // The manifest matches the folder, so a wrong digest cannot be what gets these builds refused.
    const auto manifest = manifest_of(folder.path());
    const auto status = inspect_ffmpeg_runtime(executable, patient(manifest));
    EXPECT_EQ(status.license_class, c.license_class) << c.name;
    EXPECT_EQ(status.runnable, c.runnable) << c.name;
    EXPECT_FALSE(status.license_acceptable) << c.name;
    // An explanation is expected exactly when the run failed: exit code 1 gives one, while the
    // three builds that ran have none even though they are refused.
    EXPECT_EQ(status.detail.has_value(), !c.runnable) << c.name;
  }
}

TEST(MediaRuntime, an_lgpl_fake_with_matching_manifest_is_acceptable_and_trims_crlf) {
  TempFolder folder;
  const auto executable =
      fake_ffmpeg(folder.path(), "ffmpeg version 9\r\nconfiguration:\n", kLgplText);
  const auto status = inspect_ffmpeg_runtime(executable, patient(manifest_of(folder.path())));
  // The version is the first line without its line end; a carriage return left behind would make
  // this comparison fail.
  EXPECT_EQ(status.version, "ffmpeg version 9");
  EXPECT_TRUE(status.license_acceptable);
}

TEST(MediaRuntime, a_hanging_executable_is_killed_and_reported_unknown) {
  TempFolder folder;
  const fs::path script = folder / "ffmpeg";
  // With exec the sleep takes the place of the shell, so the process that gets killed is the
  // sleeping one and no child is left behind.
  write_file(script, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(script.c_str(), 0755);
  const auto status = inspect_ffmpeg_runtime(script, {.run_limit = std::chrono::milliseconds(200)});
  EXPECT_EQ(status.license_class, kLicenseUnknown);
  EXPECT_EQ(status.detail, std::string(kFfmpegInspectionFailed));
  EXPECT_FALSE(status.runnable);
}

struct LicenseCase {
  const char* text;
  std::string_view license_class;
};

TEST(MediaRuntime, license_text_classification) {
  // The letters GPL also occur inside LGPL, so finding them is not enough to call a text GPL.
  // Where both licences are named the stricter one wins, in either order: "LGPL version 2.1 and
  // GPL version 3" is GPL. A text naming neither needs review.
  const std::vector<LicenseCase> cases = {
      {"GNU Lesser General Public License", kLicenseLgpl},
      {"under LGPL version 2.1 or later", kLicenseLgpl},
      {"GPL version 2 or later", kLicenseGpl},
      {"LGPL version 2.1 and GPL version 3", kLicenseGpl},
      {"GNU General Public License and GNU Lesser General Public License", kLicenseGpl},
      {"", kLicenseNeedsReview},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_ffmpeg_license(c.text), c.license_class) << c.text;
}

TEST(MediaRuntime, white_space_runs_collapse_to_one_blank) {
  // The ideographic space U+3000 counts as white space too. Runs at either end vanish instead of
  // leaving a blank, so a text of nothing but white space becomes empty.
  EXPECT_EQ(collapse_white_space("  GNU\n\tLesser\u3000General  "), "GNU Lesser General");
  EXPECT_EQ(collapse_white_space("\n \t"), "");
}

// Needs to be the first request for the verdict in its process: one settled earlier would not run
// this script, and the count at the end would be wrong.
TEST(MediaRuntime, verdict_inspects_once_under_concurrent_first_use) {
  TempFolder folder;
  const fs::path runs = folder / "runs";
  const fs::path script = folder / "ffmpeg";
  // Every start of the script appends a line to the runs file, which makes the number of starts
  // countable afterwards.
  write_file(script, "#!/bin/sh\necho run >> '" + runs.string() +
                         "'\nif [ \"$1\" = -version ]; then echo 'ffmpeg version 1'; exit 0; fi\n"
                         "echo 'GNU General Public License'\n");
  ::chmod(script.c_str(), 0755);
  ::setenv("KAVRO_FFMPEG_PATH", script.c_str(), 1);

  std::vector<std::thread> readers;
  // Sized before the threads start, so each writes to its own element and the vector never moves
  // under them.
  std::vector<std::string> verdicts(8);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    readers.emplace_back([&, i] {
      auto verdict = verified_media_runtime();
      verdicts[i] = verdict ? verdict->string() : verdict.error().message;
    });
  }
  // All threads must be done before the variable is removed, since changing the environment while
  // another thread reads it is a data race.
  for (auto& reader : readers)
    reader.join();
  ::unsetenv("KAVRO_FFMPEG_PATH");

  for (const auto& verdict : verdicts)
    EXPECT_EQ(verdict, kMediaRuntimeRefused);
  // One inspection starts the script twice, once for the version and once for the licence. Eight
  // separate inspections would have left sixteen lines.
  EXPECT_EQ(read_file(runs), "run\nrun\n");
}

} // namespace
} // namespace kavro::shell
