/*
 * Feeds one list of links to the Python extractor script and to validate_download_url, and expects
 * both to accept and refuse the same ones. The links go to the script on standard input, one per
 * line, and the verdicts are matched to them by position. Both sides are given the same cloud
 * server address, so a difference cannot come from their settings.
 */
#include "core/process/run.hpp"
#include "download/net/media_request.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace kavro::download {
namespace {

constexpr std::string_view kCloud = "https://cloud.kavro.test/api";

// The extractor script's own verdict on each link: "ok", or the code it would fail with.
std::vector<std::string> script_verdicts(const std::vector<std::string>& links) {
  kavro::testing::TempFolder temp;
  std::string input;
  for (const std::string& link : links)
    input += link + "\n";
  kavro::testing::write_file(temp / "links.txt", input);
  process::Command command;
  command.program = "/bin/sh";
  // The shell receives the two paths as $0 and $1, so it does not parse spaces or quotes in them.
  // exec lets the interpreter take the shell's place, which makes the exit status checked below
  // its own; -B keeps bytecode files out of the source tree.
  command.args = {
      "-c", "exec /usr/bin/python3 -I -B \"$0\" < \"$1\"",
      (kavro::testing::source_dir() / "src/download/extractor/kavro_extractor_common.py").string(),
      (temp / "links.txt").string()};
  command.environment.set("KAVRO_CLOUD_SERVER_URL", std::string(kCloud));
  const auto ran = process::run_blocking(command);
  // This check does not end the test. If the process could not be run at all, the empty list
  // returned here fails the size check in the caller.
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->standard_error.bytes : "");
  std::vector<std::string> verdicts;
  std::istringstream lines(ran ? ran->standard_output.bytes : "");
  for (std::string line; std::getline(lines, line);)
    verdicts.push_back(line);
  return verdicts;
}

// Every link the engine may be asked to fetch meets the same rule as the program's own requests.
TEST(ExtractorLinkRule, the_script_refuses_exactly_what_the_program_refuses) {
  const std::vector<std::string> links = {
      "https://media.test/v.mp4",
      "http://5.6.7.8:8080/page",
      "http://[2a00:1::1]/page",
      "ftp://media.test/v.mp4",
      "https://user@media.test/v.mp4",
      "https://user:pw@media.test/v.mp4",
      "media.test/v.mp4",
      "https://cloud.kavro.test/v",
      "https://cdn.cloud.kavro.test./v",
      "https://notcloud.kavro.test/v",
      "http://localhost./v",
      "http://box.local/v",
      "http://api.internal/v",
      "http://fileserver/v",
      "http://127.0.0.1:9/v",
      "http://2130706433/v",
      "http://127.1/v",
      "http://0x7f.0.0.1/v",
      "http://10.1.2.3/v",
      "http://169.254.169.254/latest",
      "http://[::1]/v",
      "http://[::ffff:192.168.1.1]/v",
      "http://[2001:db8::1]/v",
      "http://[fe80::1]/v",
      "http://192.0.0.9/v",
      "https://例子.test/v",
  };
  const std::vector<std::string> verdicts = script_verdicts(links);
  ASSERT_EQ(verdicts.size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    const bool program_accepts = validate_download_url(links[i], std::string(kCloud)).has_value();
    // Acceptance alone is compared; the script's code is printed to help with a mismatch.
    EXPECT_EQ(verdicts[i] == "ok", program_accepts) << links[i] << ": " << verdicts[i];
  }
}

} // namespace
} // namespace kavro::download
