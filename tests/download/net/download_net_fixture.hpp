#pragma once

// The media origin peer on the public test address and a private one, and a job runner whose
// names resolve by script, against a download state of the test's own. Only in a network
// namespace of the test's own, where both addresses are put on loopback.

#include "core/async/task.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/process/run.hpp"
#include "core/uuid.hpp"
#include "download/jobs/job_runner.hpp"
#include "tests/core/async/support.hpp"
#include "tests/download/download_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scripted_resolver.hpp"
#include "tests/support/waiting.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::download::testing {

class MediaOrigin {
public:
  // With `tls` (certificate chain, key) both listeners speak TLS.
  MediaOrigin(const std::filesystem::path& folder, const std::filesystem::path& root,
              const json::Value& routes,
              std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = {})
      : record_(folder / ("origin-" + std::to_string(++count()) + ".jsonl")),
        scheme_(tls ? "https" : "http") {
    const std::filesystem::path routes_file =
        folder / ("routes-" + std::to_string(count()) + ".json");
    std::ofstream(routes_file) << json::write_compact(routes);
    std::vector<std::string> command = {
        (kavro::testing::binary_dir() / "tests/peers/media_origin").string(),
        "--listen",
        "5.6.7.8:0",
        "--listen",
        "10.1.2.3:0",
        "--root",
        root.string(),
        "--record",
        record_.string(),
        "--routes",
        routes_file.string()};
    if (tls)
      command.insert(command.end(), {"--tls", tls->first.string(), tls->second.string()});
    process_.emplace(std::move(command), 2,
                     folder / ("origin-" + std::to_string(count()) + ".log"));
  }
  std::string public_port() const { return process_->port(0); }
  std::string private_port() const { return process_->port(1); }
  std::string base() const { return scheme_ + "://media.test:" + public_port(); }

  std::vector<json::Value> records() const { return kavro::testing::read_json_lines(record_); }
  // The request header's value as the origin read it, or "-" when it was not sent.
  static std::string header_of(const json::Value& record, std::string_view name) {
    for (const json::Value& pair : record.at("headers")) {
      if (pair.at(0).get<std::string>() == name)
        return pair.at(1).get<std::string>();
    }
    return "-";
  }

private:
  static int& count() {
    static int value = 0;
    return value;
  }
  std::filesystem::path record_;
  std::string scheme_;
  std::optional<kavro::testing::PeerProcess> process_;
};

class DownloadNetFixture : public DownloadStateFixture {
protected:
  void SetUp() override {
    DownloadStateFixture::SetUp();
    if (!kavro::testing::add_test_addresses())
      GTEST_SKIP() << "needs a network namespace of its own";
    if (!std::filesystem::exists(ffmpeg))
      GTEST_SKIP() << "the packaged FFmpeg is not assembled";
    std::filesystem::create_directories(root());
    resolver.answer("media.test", {"5.6.7.8"});
    resolver.answer("private.test", {"10.1.2.3"});
    auto runner = std::make_shared<RunnerSettings>();
    runner->network.resolver = &resolver;
    runner->network.lookup_limit = kavro::testing::kGenerousLimit;
    runner->network.environment = [](const std::string&) { return std::nullopt; };
    runner->probe.inspect = [this] { return approved(ffmpeg); };
    // FFprobe and FFmpeg are slow on a busy machine; a case that checks a merge limit sets it.
    runner->probe.limit = kavro::testing::kGenerousLimit;
    runner->merge_limits.codec_probe_limit = kavro::testing::kGenerousLimit;
    runner->import = [this](std::filesystem::path path, std::string source) {
      std::lock_guard lock(imports_mutex);
      imports.push_back(path.string() + " " + source);
    };
    settings = runner;
  }

  static shell::FfmpegRuntimeStatus approved(const std::filesystem::path& executable) {
    shell::FfmpegRuntimeStatus status;
    status.runnable = true;
    status.license_acceptable = true;
    status.executable = executable.string();
    return status;
  }

  std::filesystem::path root() const { return temp / "origin"; }

  // Runs the packaged FFmpeg (or its ffprobe) to completion; its standard output.
  std::string run_tool(std::vector<std::string> args, bool probe = false) const {
    process::Command command;
    command.program = probe ? shell::ffprobe_beside(ffmpeg) : ffmpeg;
    command.args = std::move(args);
    const auto made = process::run_blocking(command);
    EXPECT_TRUE(made && made->status.success()) << (made ? made->standard_error.bytes : "");
    return made ? made->standard_output.bytes : std::string();
  }
  // A one-second MPEG-4 clip as "clip.mp4" in the origin's folder; its bytes.
  std::string make_origin_clip() const {
    run_tool({"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v",
              "mpeg4", (root() / "clip.mp4").string()});
    return kavro::testing::read_file(root() / "clip.mp4");
  }
  // The codec names of a file's streams, "type:name" each, in stream order.
  std::vector<std::string> stream_codecs(const std::filesystem::path& file) const {
    const auto document =
        json::parse(run_tool({"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                              "json", file.string()},
                             true));
    std::vector<std::string> codecs;
    if (!document)
      return codecs;
    for (const json::Value& stream : document->value("streams", json::Value::array()))
      codecs.push_back(stream.value("codec_type", "") + ":" + stream.value("codec_name", ""));
    return codecs;
  }

  // A job registered as started; its task's entry of the running-job table.
  async::JobGuard add_job(const Job& job, bool stopped = false) {
    std::optional<async::JobGuard> task;
    const Status added = saved([&](DownloadState& state) -> Status {
      state.snapshot->jobs.push_back(job);
      auto registered = state.running_jobs->add(job.id);
      if (!registered)
        return fail(std::string("the job's task is registered already"));
      task.emplace(std::move(*registered));
      store_download_state(state);
      return {};
    });
    EXPECT_TRUE(added);
    if (stopped)
      static_cast<void>(service.running_jobs.cancel(job.id));
    return std::move(task).value();
  }
  Job new_job(std::string url, std::string name, std::string state = "WAITING") {
    Job job = job_in(save_folder(), Uuid::new_v4().to_string(), std::move(state));
    job.url = std::move(url);
    job.path = (save_folder() / name).string();
    return job;
  }
  Job stored_job(const std::string& id) {
    return *store.with(
        [&](DownloadState& state) -> Result<Job> { return *find_job(*state.snapshot, id); });
  }
  Job run(const Job& job, async::JobGuard task) {
    async::testing::block_on(runtime,
                             run_download_job(std::move(task), service.media_context, settings));
    EXPECT_TRUE(*store.with([&](DownloadState& state) -> Result<bool> {
      return !state.running_jobs->contains(job.id);
    }));
    return stored_job(job.id);
  }
  // The origin's records once it holds `count` of them (each is written when its answer ends);
  // fewer after the hang limit.
  static std::vector<json::Value> wait_records(const MediaOrigin& origin, std::size_t count) {
    std::vector<json::Value> records;
    (void)kavro::testing::eventually([&] {
      records = origin.records();
      return records.size() >= count;
    });
    return records;
  }
  std::filesystem::path part_of(const Job& job) const {
    return save_folder() / part_file_name(job.id);
  }
  // The names of the job's part files that are on disk.
  std::vector<std::string> part_files_left(const Job& job) const {
    std::vector<std::string> left;
    for (const std::string& name : part_file_names(job.id)) {
      if (std::filesystem::exists(save_folder() / name))
        left.push_back(name);
    }
    return left;
  }

  std::filesystem::path ffmpeg = kavro::testing::vendor_dir() / "ffmpeg/ffmpeg";
  kavro::testing::ScriptedResolver resolver;
  RequestHeaderRegistry& registry = service.request_headers;
  std::shared_ptr<const RunnerSettings> settings;
  std::mutex imports_mutex;
  std::vector<std::string> imports;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
};

} // namespace kavro::download::testing
