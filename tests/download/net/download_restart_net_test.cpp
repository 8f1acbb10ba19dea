// A download whose program is killed with SIGKILL mid-transfer: the next start finds the job
// paused with its part file, and the resume asks for the bytes after what reached the disk.
// The killed process is kavro-invoke (the program's commands without its window), run from a
// copy outside the checkout so that its runtime root is the test's own.

#include "core/process/spawn.hpp"
#include "download/state/part_files.hpp"
#include "tests/download/net/download_net_fixture.hpp"
#include "tests/support/program_lines.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_output_line;
using kavro::testing::write_input_line;
using testing::MediaOrigin;

constexpr std::uint64_t kResourceSize = 8 * 1024 * 1024;
// Not a multiple of the transfer chunk, so the last piece before the stall is a partial one.
constexpr std::uint64_t kStallAfter = 3 * 1024 * 1024 + 100 * 1000;
constexpr std::uint64_t kTransferChunk = 512 * 1024;

// One kavro-invoke process: requests in, the reply to each read back (events skipped).
class InvokeProgram {
public:
  InvokeProgram(const stdfs::path& executable, const stdfs::path& home) {
    process::Environment environment = process::Environment::inherited();
    environment.set("XDG_DATA_HOME", (home / "data").string()).set("HOME", home.string());
    // Only the proxy variables the downloader reads may choose a proxy; the test wants none.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      environment.unset(name);
    auto spawned = process::spawn(process::Command{.program = executable,
                                                   .environment = std::move(environment),
                                                   .stdin_mode = process::InputMode::pipe,
                                                   .stderr_mode = process::ErrorOutputMode::null});
    if (!spawned)
      throw std::runtime_error("kavro-invoke did not start: " + spawned.error().text());
    child_ = std::move(*spawned);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }

  // The reply's value; a failed reply or an ended program fails the test.
  json::Value call(std::string command, json::Value args = json::Value::object()) {
    const int id = ++next_id_;
    const json::Value request = {{"id", id}, {"command", std::move(command)}, {"args", args}};
    EXPECT_TRUE(write_input_line(in_, json::write_compact(request)));
    while (true) {
      const std::string line = read_output_line(out_);
      if (line.empty()) {
        ADD_FAILURE() << "kavro-invoke ended before its reply to " << request.dump();
        return json::Value();
      }
      auto reply = json::parse(line);
      if (!reply || !reply->contains("id") || reply->at("id") != id)
        continue;
      EXPECT_TRUE(reply->at("ok").get<bool>()) << request.dump() << " -> " << line;
      return reply->at("value");
    }
  }

  void kill_hard() {
    ASSERT_TRUE(child_.kill());
    const auto ended = child_.wait();
    ASSERT_TRUE(ended);
  }

private:
  process::Child child_;
  fs::UniqueFd in_;
  fs::UniqueFd out_;
  int next_id_ = 0;
};

class DownloadRestart : public testing::DownloadNetFixture {
protected:
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    clip = make_origin_clip();
    // A copy outside the checkout takes its runtime root from XDG_DATA_HOME; the packaged tools
    // are found beside it.
    const stdfs::path bin = temp / "bin";
    stdfs::create_directories(bin);
    stdfs::copy_file(kavro::testing::binary_dir() / "src/app/kavro-invoke", bin / "kavro-invoke");
    stdfs::create_directory_symlink(kavro::testing::binary_dir() / "src/app/vendor",
                                    bin / "vendor");
    stdfs::create_directories(temp / "home");
  }

  InvokeProgram start_program() { return InvokeProgram(temp / "bin/kavro-invoke", temp / "home"); }

  static json::Value job_of(InvokeProgram& program, const std::string& id) {
    const json::Value snapshot = program.call("video_download_snapshot");
    for (const json::Value& job : snapshot.at("jobs")) {
      if (job.at("id") == id)
        return job;
    }
    ADD_FAILURE() << "job " << id << " is not in the snapshot " << snapshot.dump();
    return json::Value::object();
  }

  std::uint64_t part_size(const std::string& id) const {
    std::error_code error;
    const auto size = stdfs::file_size(save_folder() / part_file_name(id), error);
    return error ? 0 : size;
  }

  std::string clip;
};

TEST_F(DownloadRestart, a_killed_download_resumes_from_the_part_files_length) {
  // The first answer stalls part-way (as a connection does when the program dies under it);
  // the second is the whole resource.
  const json::Value generate = {{"prefix", "clip.mp4"}, {"size", kResourceSize}};
  const MediaOrigin origin(temp.path(), root(),
                           json::Value::array({{{"path", "/big.mp4"},
                                                {"times", 1},
                                                {"generate", generate},
                                                {"stall_after", kStallAfter}},
                                               {{"path", "/big.mp4"}, {"generate", generate}}}));
  const std::string url = "http://5.6.7.8:" + origin.public_port() + "/big.mp4";
  const json::Value settings = {{"folder", save_folder().string()},
                                {"rememberUrl", true},
                                {"maxConcurrency", 2},
                                {"noticeSeen", true}};

  std::string id;
  {
    InvokeProgram first = start_program();
    first.call("video_download_settings", {{"settings", settings}});
    id = first
             .call("video_download_start", {{"url", url},
                                            {"title", "big"},
                                            {"platform", "direct"},
                                            {"hls", false},
                                            {"format", "mp4"}})
             .get<std::string>();
    (void)kavro::testing::eventually([&] { return part_size(id) >= kStallAfter; });
    ASSERT_EQ(part_size(id), kStallAfter);
    first.kill_hard();
  }
  const std::uint64_t kept = part_size(id);
  const auto first_records = wait_records(origin, 1);
  ASSERT_EQ(first_records.size(), 1u);
  EXPECT_EQ(first_records[0].at("complete"), false);
  const std::uint64_t first_sent = first_records[0].at("sent").get<std::uint64_t>();

  InvokeProgram second = start_program();
  const json::Value recovered = job_of(second, id);
  EXPECT_EQ(recovered.at("state"), "PAUSED") << recovered.dump();
  EXPECT_EQ(part_size(id), kept);
  second.call("video_download_control", {{"id", id}, {"action", "resume"}});
  json::Value done;
  (void)kavro::testing::eventually([&] {
    done = job_of(second, id);
    return done.at("state") != "WAITING" && done.at("state") != "DOWNLOADING";
  });
  ASSERT_EQ(done.at("state"), "COMPLETED") << done.dump();

  const auto records = wait_records(origin, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(MediaOrigin::header_of(records[1], "Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(MediaOrigin::header_of(records[1], "If-Range"), done.at("etag").get<std::string>());
  EXPECT_EQ(records[1].at("status"), 206);
  // What was sent before the kill and never reached the part file is fetched again: at most
  // the one chunk that was waiting to be written.
  ASSERT_GE(first_sent, kept);
  EXPECT_LE(first_sent - kept, kTransferChunk);
  EXPECT_EQ(records[1].at("sent"), kResourceSize - kept);
  // The resource is the clip, a "free" box header and zeros: the seam at the resume point is
  // the origin's bytes, neither repeated nor skipped.
  const std::string placed = kavro::testing::read_file(save_folder() / "big.mp4");
  ASSERT_EQ(placed.size(), kResourceSize);
  EXPECT_EQ(placed.substr(0, clip.size()), clip);
  EXPECT_EQ(placed.find_first_not_of('\0', clip.size() + 8), std::string::npos);
  EXPECT_FALSE(stdfs::exists(save_folder() / part_file_name(id)));
}

} // namespace
} // namespace kavro::download
